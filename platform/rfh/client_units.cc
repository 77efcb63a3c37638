// The client side of RFH_UNIT, resolved once per process through the loader.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/registry.h"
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
  const std::string run = registry_run_directory();
  struct stat st;
  if (run.empty() || ::stat((run + "/rfh.db").c_str(), &st) != 0) return true;
  out->resize(room);
  UnitRequest r;
  for (;;) {
    r.list = out->data();
    r.capacity = static_cast<uint32_t>(out->size());
    unit(kUnitList, &r);
    if (r.status[0] != '0' || r.status[1] != '0') {
      out->clear();
      return false;
    }
    // A list asked for holds every unit; a count alone (room 0) stays a count.
    if (room == 0 || r.count <= out->size()) break;
    out->resize(r.count);
  }
  out->resize(r.count < out->size() ? r.count : out->size());
  *count = r.count;
  return true;
}

}  // namespace qrv::rfh
