// A second deliverable with its own copy of the loader: loads, cancels and calls modules on
// the test's behalf.
#include <cstdint>

#include "platform/common/export.h"
#include "platform/loader/loader.h"

QRV_EXPORT int32_t LDTR_LOAD(const char* module) {
  return static_cast<int32_t>(qrv::loader().load(module).code);
}

QRV_EXPORT int32_t LDTR_CANCEL(const char* module) {
  return static_cast<int32_t>(qrv::loader().cancel(module).code);
}

// Calls `victim` by name (its entry cancels it through LDTR_CANCEL while it runs). Returns the
// victim's result times 10, plus 1 when the victim is no longer loaded after the call.
QRV_EXPORT int32_t LDTR_DRIVE(const char* victim) {
  int32_t rc = 0;
  qrv::LoadStatus st = qrv::call_by_name(victim, &rc, victim);
  if (!st.ok()) return -static_cast<int32_t>(st.code);
  void* address = nullptr;
  bool gone = qrv::loader().resolve("LDTV_ALIVE", &address).code == qrv::kLoadNoEntry;
  return rc * 10 + (gone ? 1 : 0);
}
