// QRVERDCV: access to the conversion-table file qrvdrcnv. Entries: QRVERDCV (record area of
// 1028 bytes, control block; interface level 0), KJ_RETURN_CNV_FILE_SPEC and
// KJ_QUERY_CNV_FILE_SPEC-CREATE (256-byte areas).
#include <cstring>

#include "platform/common/export.h"
#include "resource/rdfile/def_access.h"
#include "global/calls/rd_records.h"

namespace {

using namespace qrv::rd;

struct CvTraits {
  static constexpr size_t kKeyLen = kCvKeyLen;
  static constexpr size_t kArea = kCvArea;
  static constexpr uint16_t kMinRecord = kCvMinRecord;
  static constexpr uint16_t kMaxRecord = kCvMaxRecord;
  static constexpr uint16_t kLevel = kCvLevel;
  static constexpr const char* kBaseName = "qrvdrcnv";
  static constexpr size_t kTypeAt = 17, kVersionAt = 22, kLevelAt = 24;
  static constexpr bool kRewriteByType = false;  // 41 keeps the last record's length
  static constexpr bool kGroupNumbers = false;   // 51, 52: unknown functions
  static constexpr bool kOwners = true;          // 64, 65
  static bool valid_type(uint8_t t) { return t >= 1 && t <= 5; }
  static uint16_t write_length(uint8_t t) { return cv_length(t); }
  static uint16_t version(uint8_t) { return 0; }
  static uint16_t level(uint8_t) { return 0; }
  // 60 starts from 8 blanks and zeros in every other key byte, so it begins at the first
  // record whose first 8 bytes are not below blanks, whatever was read before.
  static void first_key(uint8_t* key) {
    std::memset(key, ' ', 8);
    std::memset(key + 8, 0, kCvKeyLen - 8);
  }
  static void next_group_key(uint8_t* key) {
    std::memset(key + 8, 0xff, 8);
    key[17] = 0xff;
  }
  static void prev_group_key(uint8_t* key) {
    std::memset(key + 8, 0x00, 8);
    key[17] = 0x00;
  }
};

DefAccess<CvTraits> g_access;

}  // namespace

QRV_EXPORT int32_t QRVERDCV(uint8_t* area, DefCb* cb) { return g_access.run(area, cb); }

QRV_EXPORT int32_t KJ_RETURN_CNV_FILE_SPEC(uint8_t* spec) {
  g_access.return_spec(spec);
  return 0;
}

QRV_EXPORT int32_t query_cnv_file_spec_create(uint8_t* spec)
    QRV_SYMBOL("KJ_QUERY_CNV_FILE_SPEC_CREATE");
int32_t query_cnv_file_spec_create(uint8_t* spec) { return g_access.query_create_spec(spec); }
