// A daemon client for tests: records every call (function, count, the 64-byte buffer in
// hexadecimal) as one line in the file named by CRTP_LOG and answers 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/bytes/bytes.h"

extern "C" __attribute__((visibility("default"))) int32_t QRV0CRTP(uint32_t function_be, const uint8_t* count_be,
                                                                   const uint8_t* buffer) {
  const char* path = std::getenv("CRTP_LOG");
  if (path == nullptr) return 0;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return 0;
  std::fprintf(f, "%u %u ", qrv::load_be32(&function_be), count_be ? qrv::load_be32(count_be) : 0u);
  for (int i = 0; i < 64; ++i) std::fprintf(f, "%02x", buffer ? buffer[i] : 0);
  std::fprintf(f, "\n");
  std::fclose(f);
  return 0;
}
