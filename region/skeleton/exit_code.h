// Exit codes from 32-bit results: 0 stays 0, any other result r gives |r| mod 256, or 1 when
// that is 0, so a failure never ends a program with a success code.
#pragma once

#include <cstdint>

namespace qrv::skel {

inline int exit_code(int64_t r) {
  if (r == 0) return 0;
  int64_t v = (r < 0 ? -r : r) % 256;
  return v == 0 ? 1 : static_cast<int>(v);
}

}  // namespace qrv::skel
