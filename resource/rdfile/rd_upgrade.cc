/*
 * Brings a type 3 or type 6 record to its type's current layout in place: the version in the
 * header decides which positions get defaults, and upgrade_record stamps the new version and level
 * last, because the choice depends on the old version.
 */
#include "resource/rdfile/rd_upgrade.h"

#include <cstring>

#include "global/calls/rd_records.h"

namespace qrv::rd {

bool is_older_layout(const uint8_t* record) {
  const RdHeader& h = as<RdHeader>(record);
  return (h.type == kFile || h.type == kSit) && be16(h.version) < rd_version(h.type);
}

void apply_upgrade_defaults(uint8_t* record) {
  if (!is_older_layout(record)) return;
  RdHeader& h = as<RdHeader>(record);
  uint16_t v = be16(h.version);
  if (h.type == kFile) {
    FileRec& f = as<FileRec>(record);
    f.v1_401 = 0;
    std::memset(f.v1_402, 0, 2);
    f.v1_404 = 'A';
    f.v1_405 = 'A';
    std::memset(f.v1_406, 0, 3);
  } else {
    SitRec& s = as<SitRec>(record);
    // Version 0 clears both rows, version 1 only the second and version 2 neither; the four bytes
    // after them are set for all three.
    if (v < 1) std::memset(s.v1_1787, 0, sizeof s.v1_1787);
    if (v < 2) std::memset(s.v2_1794, 0, sizeof s.v2_1794);
    s.v3_1752 = 0;
    s.v3_1753 = 0;
    s.v3_1810 = 0;
    s.v3_1811 = 0x40;
  }
}

bool upgrade_record(uint8_t* record) {
  if (!is_older_layout(record)) return false;
  apply_upgrade_defaults(record);
  RdHeader& h = as<RdHeader>(record);
  set_be16(h.version, rd_version(h.type));
  set_be16(h.level, rd_level(h.type));
  return true;
}

}  // namespace qrv::rd
