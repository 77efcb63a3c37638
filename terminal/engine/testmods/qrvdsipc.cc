// A detached-screen module for tests: attach hands out one static shared buffer; the test
// drives it through DSIPC_BUFFER.
#include <cstdint>

#include "platform/common/export.h"
#include "terminal/engine/detached.h"

namespace {
uint8_t g_buffer[qrv::kDetachedSize];
int g_attaches = 0, g_detaches = 0;
}  // namespace

QRV_EXPORT int32_t QRVDSIPC(qrv::Word16* function, qrv::Word16* second, void** buffer,
                            qrv::Word16* status) {
  (void)second;
  if (function->get() == qrv::kDetachedAttach) {
    ++g_attaches;
    *buffer = g_buffer;
    status->set(0);
  } else {
    ++g_detaches;
  }
  return 0;
}

QRV_EXPORT uint8_t* DSIPC_BUFFER() { return g_buffer; }
QRV_EXPORT int DSIPC_DETACHES() { return g_detaches; }
