// A fault-injecting record file handler for tests: found before the real rfh.so through
// ZJMODP, it passes every call on to the real handler except the N-th delete (X'FAF7') when
// FC_FAIL_DELETE holds N, which it answers with status "30" without deleting.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/common/export.h"
#include "platform/rfh/rfh.h"

namespace {

void* real(const char* entry) {
  static void* handle = dlopen(QRV_REAL_RFH, RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? dlsym(handle, entry) : nullptr;
}

int deletes = 0;

}  // namespace

QRV_EXPORT int32_t RFH(uint16_t operation, qrv::rfh::ControlBlock* cb) {
  if (operation == qrv::rfh::kDelete && cb != nullptr) {
    const char* n = std::getenv("FC_FAIL_DELETE");
    if (n != nullptr && ++deletes == std::atoi(n)) {
      cb->status[0] = '3';
      cb->status[1] = '0';
      return 0;
    }
  }
  auto fn = reinterpret_cast<int32_t (*)(uint16_t, qrv::rfh::ControlBlock*)>(real("RFH"));
  return fn != nullptr ? fn(operation, cb) : 1;
}

QRV_EXPORT int32_t RFH_STATUS() {
  auto fn = reinterpret_cast<int32_t (*)()>(real("RFH_STATUS"));
  return fn != nullptr ? fn() : 1;
}

QRV_EXPORT int32_t RFH_CREATE(qrv::rfh::Attributes* a) {
  auto fn = reinterpret_cast<int32_t (*)(qrv::rfh::Attributes*)>(real("RFH_CREATE"));
  return fn != nullptr ? fn(a) : 1;
}
