// The upgrade rule on any record bytes, as qrvpcupg and the region builder meet them in a
// definition file: no read or write outside the record, and an upgraded record is current.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "global/calls/rd_records.h"
#include "resource/rdfile/rd_upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::rd;
  uint8_t rec[kRdArea];
  std::memset(rec, 0, sizeof rec);
  std::memcpy(rec, data, size < sizeof rec ? size : sizeof rec);
  bool older = is_older_layout(rec);
  if (upgrade_record(rec) != older) std::abort();
  if (is_older_layout(rec) || upgrade_record(rec)) std::abort();  // upgraded once is current
  return 0;
}
