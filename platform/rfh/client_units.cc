// The client side of RFH_UNIT, resolved once per process through the loader.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/units.h"

namespace qrv::rfh {

int32_t unit(uint16_t operation, UnitRequest* r) {
  using UnitEntry = int32_t (*)(uint16_t, UnitRequest*);
  static UnitEntry entry = nullptr;
  static uint32_t code = kLoadNoEntry;
  static std::once_flag once;
  std::call_once(once, [] {
    // Binding RFH loads rfh.so (the library named after it) when nothing has yet.
    void* a = nullptr;
    LoadStatus s = loader().bind("RFH", &a);
    if (s.ok()) s = loader().bind("RFH_UNIT", &a);
    code = s.code;
    if (s.ok()) entry = reinterpret_cast<UnitEntry>(a);
  });
  if (entry == nullptr) {
    if (r != nullptr) std::memcpy(r->status, kIoError, 2);
    return static_cast<int32_t>(code);
  }
  return entry(operation, r);
}

bool units_in_doubt(size_t room, std::vector<InDoubtUnit>* out, uint32_t* count) {
  out->clear();
  *count = 0;
  const char* dir = std::getenv("ZJDIR");
  struct stat st;
  if (dir == nullptr || ::stat((std::string(dir) + "/run/rfh.db").c_str(), &st) != 0) return true;
  out->resize(room);
  UnitRequest r;
  r.list = out->data();
  r.capacity = static_cast<uint32_t>(room);
  unit(kUnitList, &r);
  if (r.status[0] != '0' || r.status[1] != '0') {
    out->clear();
    return false;
  }
  out->resize(r.count < room ? r.count : room);
  *count = r.count;
  return true;
}

}  // namespace qrv::rfh
