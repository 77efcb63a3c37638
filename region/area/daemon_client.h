// The daemon client as the region programs call it: by name, the function code and the
// count as 32-bit big-endian numbers, a 64-byte buffer.
#pragma once

#include <cstdint>

#include "outside/qrv0crtp/qrv0crtp.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"

namespace qrv::area {

// The client's result; kNoDaemon when the client cannot be called.
inline int32_t daemon_call(uint32_t function, uint32_t count, uint8_t* buffer) {
  uint32_t f = 0, c = 0;
  store_be32(&f, function);
  store_be32(&c, count);
  int32_t rc = crtp::kNoDaemon;
  if (!call_by_name(crtp::kQrv0Crtp, &rc, f, reinterpret_cast<const uint8_t*>(&c), buffer).ok())
    return crtp::kNoDaemon;
  return rc;
}

}  // namespace qrv::area
