// From a resource-definition record to the image of its installed entry: which KJ_TMP table
// (function) takes it, the entry's length, and its bytes, laid out as the tables declare
// their entries (global/records/tmp_records.h, global/records/file_definition.h). Every byte not named is
// 0; the first 8 bytes are room for the storage element header, which KJ_TMP writes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "global/records/tmp_records.h"
#include "global/records/file_definition.h"

namespace qrv::install {

struct EntryImage {
  uint8_t function = 0;   // 0: the record type is not installed
  size_t length = 0;
  uint8_t bytes[kConnectionEntryLength] = {};
};

enum class MapOutcome {
  kInstall,      // `image` holds the entry
  kNotInstalled, // a type that has no installed entry (1, 6, 7, 12, 13, 14)
  kRefused,      // the record cannot be installed; `why` says what is wrong
};

// Maps one record (its type-specific part at its positions; older versions already given
// their upgrade defaults). `group` is the record's group, `local_sysid` the region's own
// system id (4 characters): a remote system id that is blank or equal to it means local.
MapOutcome map_record(const uint8_t* record, const std::string& local_sysid, EntryImage& image,
                      std::string& why);

}  // namespace qrv::install
