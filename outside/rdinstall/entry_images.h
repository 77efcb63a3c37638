// From a resource-definition record to the image of its installed entry: which KJ_TMP table
// (function) takes it, the entry's length, and its bytes. Every byte not named is 0; the
// first 8 bytes are room for the storage element header, which KJ_TMP writes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv::install {

// KJ_TMP functions (tables) the install step adds to.
enum : uint8_t {
  kTmpPrograms = 1, kTmpTransactions = 2, kTmpFiles = 3, kTmpTsQueues = 4, kTmpTdQueues = 5,
  kTmpTerminals = 6, kTmpTermTypes = 13,
};

// Entry lengths per table.
inline constexpr size_t kProgramEntry = 48, kTransactionEntry = 48, kFileEntry = 72,
                        kTsQueueEntry = 36, kTdQueueEntry = 52, kTerminalEntry = 80,
                        kConnectionEntry = 116, kTermTypeEntry = 50;

// Offsets inside the entries that the install step fills (the tables' own declarations come
// with KJ_TMP; these are the positions their readers use).
namespace tx {  // transaction, 48 bytes
inline constexpr size_t id = 0x08, program = 0x0c, remote_sysid = 0x0c, remote_id = 0x10,
                        twa = 0x14, twa2 = 0x16, disabled = 0x18, priority = 0x1c,
                        remote = 0x1d, input_translation = 0x1f, key = 0x24, flag = 0x27,
                        default_keys = 0x28;
}
namespace pg {  // program, 48 bytes
inline constexpr size_t sysid = 0x08, name = 0x0c, disabled = 0x18, kind = 0x19, key = 0x1c,
                        remote_or_group = 0x24, reentrant = 0x2c;
}
namespace fl {  // installed file definition, 72 bytes
inline constexpr size_t sysid = 0x08, name = 0x0c, enable = 0x18, kind = 0x19,
                        write_refused = 0x1a, browse_refused = 0x1b, delete_refused = 0x1c,
                        group_or_remote = 0x24, base = 0x2c, open_state = 0x34,
                        read_refused = 0x35, format = 0x36, record_length = 0x38,
                        min_length = 0x3a, key_length = 0x3c, key_position = 0x3e,
                        update_refused = 0x41, key = 0x44;
}
namespace td {  // transient-data queue, 52 bytes
inline constexpr size_t name = 0x08, term_or_remote = 0x0c, tran_or_sysid = 0x10,
                        extra = 0x18, term_flag = 0x19, indirect = 0x1c, level = 0x24,
                        recoverable = 0x2d, kind = 0x2e, key = 0x30;
}
namespace ts {  // temporary-storage queue, 36 bytes
inline constexpr size_t sysid = 0x08, generic = 0x09, name = 0x0c, remote_name = 0x14,
                        key = 0x1c;
}
namespace tm {  // terminal 80 bytes, connection 116 bytes
inline constexpr size_t id = 0x08, netname = 0x0c, out_of_service = 0x2c, binding = 0x2e,
                        state = 0x2f, term_type = 0x40, conn_name = 0x24, link = 0x50,
                        sessions = 0x52, alias = 0x54;
}
namespace tt {  // terminal type, 50 bytes
inline constexpr size_t name = 0x0c, device_class = 0x14;
}

struct EntryImage {
  uint8_t function = 0;   // 0: the record type is not installed
  size_t length = 0;
  uint8_t bytes[128] = {};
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

// Gives a record of an older version the defaults of the positions later versions added.
void apply_upgrade_defaults(uint8_t* record);

}  // namespace qrv::install
