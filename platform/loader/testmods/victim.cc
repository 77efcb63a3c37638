// A module whose entry has the module that called it cancel it, then goes on running.
#include <cstdint>
#include <string>

#include "platform/common/export.h"
#include "platform/loader/loader.h"

namespace {
std::string* words = new std::string("still mapped");
std::string tail = "static data with a destructor";
}  // namespace

QRV_EXPORT int32_t LDT_VICTIM(const char* self) {
  int32_t rc = -1;
  qrv::LoadStatus st = qrv::call_by_name("ldtr_cancel", &rc, self);
  if (!st.ok() || rc != 0) return 1;
  // Code and data are still here until this entry has returned.
  words->append(tail);
  bool intact = words->size() > 12 && tail.size() > 0;
  delete words;
  words = nullptr;
  return intact ? 42 : 2;
}

QRV_EXPORT int32_t LDTV_ALIVE() { return 1; }
