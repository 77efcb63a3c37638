// A qrverdio for the sign-on tests whose rewrite fails: every other function goes to the real
// module (its path in QRV_REAL_VERDIO), a rewrite (function 41) answers a failure and leaves
// the file as it is. The real module is let go with the close, as a cancel would.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>

namespace {

constexpr uint8_t kRewrite = 41;
constexpr uint8_t kFailed = 1;

using Entry = int32_t (*)(uint8_t* area, uint8_t* cb);
constexpr uint8_t kClose = 2;

void* g_handle = nullptr;

Entry real() {
  if (g_handle == nullptr) {
    const char* path = getenv("QRV_REAL_VERDIO");
    g_handle = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  }
  return g_handle != nullptr ? reinterpret_cast<Entry>(dlsym(g_handle, "QRVERDIO")) : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QRVERDIO(uint8_t* area, uint8_t* cb) {
  if (cb[0] == kRewrite) {
    cb[1] = kFailed;
    return 0;
  }
  Entry e = real();
  if (e == nullptr) {
    cb[1] = kFailed;
    return 0;
  }
  const int32_t rc = e(area, cb);
  if (cb[0] == kClose) {
    dlclose(g_handle);
    g_handle = nullptr;
  }
  return rc;
}
