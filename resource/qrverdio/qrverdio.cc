// QRVERDIO: access to the resource-definition file qrvdrdat, the only module that opens it.
// Entries: QRVERDIO (record area of 4100 bytes, control block; interface level 3),
// KJ_RETURN_RD_FILE_SPEC and KJ_QUERY_RD_FILE_SPEC-CREATE (256-byte areas).
#include <cstring>

#include "platform/common/export.h"
#include "resource/rdfile/def_access.h"
#include "global/calls/rd_records.h"

namespace {

using namespace qrv::rd;

struct RdTraits {
  static constexpr size_t kKeyLen = kRdKeyLen;
  static constexpr size_t kArea = kRdArea;
  static constexpr uint16_t kMinRecord = kRdMinRecord;
  static constexpr uint16_t kMaxRecord = kRdMaxRecord;
  static constexpr uint16_t kLevel = kRdLevel;
  static constexpr const char* kBaseName = "qrvdrdat";
  static constexpr size_t kTypeAt = 8, kVersionAt = 77, kLevelAt = 79;
  static constexpr bool kRewriteByType = true;
  static constexpr bool kGroupNumbers = true;
  static constexpr bool kOwners = false;
  static bool valid_type(uint8_t t) { return t >= 1 && t <= 14; }
  static uint16_t write_length(uint8_t t) { return rd_length(t); }
  static uint16_t version(uint8_t t) { return rd_version(t); }
  static uint16_t level(uint8_t t) { return rd_level(t); }
  // 60: the first record whose group is not below 8 blanks.
  static void first_key(uint8_t* key) {
    std::memset(key, ' ', 8);
    key[8] = 0;
  }
  // 61: after the caller's group; 62: before it.
  static void next_group_key(uint8_t* key) { std::memset(key + 8, 0xff, kRdKeyLen - 8); }
  static void prev_group_key(uint8_t* key) { std::memset(key + 8, 0x00, kRdKeyLen - 8); }
};

// Module storage: one copy per loaded module, so per process. Its destructor closes an open
// file when the module is cancelled or the process ends.
DefAccess<RdTraits> g_access;

}  // namespace

QRV_EXPORT int32_t QRVERDIO(uint8_t* area, DefCb* cb) { return g_access.run(area, cb); }

QRV_EXPORT int32_t KJ_RETURN_RD_FILE_SPEC(uint8_t* spec) {
  g_access.return_spec(spec);
  return 0;
}

QRV_EXPORT int32_t query_rd_file_spec_create(uint8_t* spec)
    QRV_SYMBOL("KJ_QUERY_RD_FILE_SPEC_CREATE");
int32_t query_rd_file_spec_create(uint8_t* spec) { return g_access.query_create_spec(spec); }
