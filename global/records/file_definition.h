// The installed file definition (one 72-byte entry per installed file in the region's file
// table, byte-exact, found through KJ_TMP function 3), the process file entry (one per
// task process and file, process memory, native) and the task request blocks chained from
// it, which the syncpoint resets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/records/region_area.h"
#include "platform/rfh/rfh.h"

namespace qrv {

inline constexpr uint32_t kFileDefinitionLength = 72;
inline constexpr uint8_t kTypeFileDefinition = 0xF9;

// Enable states.
inline constexpr uint8_t kFileEnabled = 0;
inline constexpr uint8_t kFileUnenabled = 2;
// Kinds.
inline constexpr uint8_t kFileKeySequenced = 0;
inline constexpr uint8_t kFileEntrySequenced = 1;
inline constexpr uint8_t kFileRelative = 2;
inline constexpr uint8_t kFilePath = 4;
inline constexpr uint8_t kFileRemote = 8;
// Open states.
inline constexpr uint8_t kFileOpen = 0;
inline constexpr uint8_t kFileClosed = 1;
inline constexpr uint8_t kFileOpening = 2;
inline constexpr uint8_t kFileClosing = 3;
inline constexpr uint8_t kFileCloseRequested = 4;

struct FileDefinition {
  ElementHeader header;             // +0x00 type X'F9', link +4 on the file list
  char system_id[4];                // +0x08 owning region of a remote definition
  char name[8];                     // +0x0c file name (the key)
  uint8_t reserved_14[4];
  uint8_t enable_state;             // +0x18 0 enabled, 2 unenabled, other disabled
  uint8_t kind;                     // +0x19 0 KSDS, 1 ESDS, 2 RRDS, 4 path, 8 remote
  uint8_t write_refused;            // +0x1a
  uint8_t browse_refused;           // +0x1b
  uint8_t delete_refused;           // +0x1c
  uint8_t switch_76;                // +0x1d set by the change of option 76 (32: 1, 31: 0)
  uint8_t reserved_1e;
  uint8_t switch_97;                // +0x1f inquiry option 97 (0: 354, else 361)
  Ptr32<ElementHeader> extension;   // +0x20 attached extension (KJ_TMP X'13')
  char group_or_remote[8];          // +0x24 group; remote: the name in the owning region
  char base_name[8];                // +0x2c path: the base file's name
  uint8_t open_state;               // +0x34 0 open, 1 closed, 2 opening, 3 closing, 4 asked
  uint8_t read_refused;             // +0x35
  uint8_t record_format;            // +0x36 0 fixed, 1 variable
  uint8_t switch_173;               // +0x37 inquiry option 173 (0: 29, else 30)
  BE16 record_length;               // +0x38 0: from the file at the first open
  BE16 min_record_length;           // +0x3a
  BE16 key_length;                  // +0x3c
  BE16 key_position;                // +0x3e 1-based
  uint8_t reserved_40;
  uint8_t update_refused;           // +0x41
  uint8_t reserved_42;
  uint8_t key_number;               // +0x43 0 prime, n the n-th alternate key
  uint8_t security_key[3];          // +0x44 all zero: no check
  uint8_t reserved_47;
};

static_assert(sizeof(FileDefinition) == kFileDefinitionLength);
static_assert(offsetof(FileDefinition, system_id) == 0x08);
static_assert(offsetof(FileDefinition, name) == 0x0c);
static_assert(offsetof(FileDefinition, enable_state) == 0x18);
static_assert(offsetof(FileDefinition, kind) == 0x19);
static_assert(offsetof(FileDefinition, write_refused) == 0x1a);
static_assert(offsetof(FileDefinition, browse_refused) == 0x1b);
static_assert(offsetof(FileDefinition, delete_refused) == 0x1c);
static_assert(offsetof(FileDefinition, switch_76) == 0x1d && offsetof(FileDefinition, switch_97) == 0x1f);
static_assert(offsetof(FileDefinition, switch_173) == 0x37);
static_assert(offsetof(FileDefinition, extension) == 0x20);
static_assert(offsetof(FileDefinition, group_or_remote) == 0x24);
static_assert(offsetof(FileDefinition, base_name) == 0x2c);
static_assert(offsetof(FileDefinition, open_state) == 0x34);
static_assert(offsetof(FileDefinition, read_refused) == 0x35);
static_assert(offsetof(FileDefinition, record_format) == 0x36);
static_assert(offsetof(FileDefinition, record_length) == 0x38);
static_assert(offsetof(FileDefinition, min_record_length) == 0x3a);
static_assert(offsetof(FileDefinition, key_length) == 0x3c);
static_assert(offsetof(FileDefinition, key_position) == 0x3e);
static_assert(offsetof(FileDefinition, update_refused) == 0x41);
static_assert(offsetof(FileDefinition, key_number) == 0x43);
static_assert(offsetof(FileDefinition, security_key) == 0x44);

// The process file entry: process memory that lives as long as the process, chained from
// the global request anchor (+0x38). Native; the fields in their order.
inline constexpr uint8_t kProcessFileNotOpen = 0x80;   // open mode of the control block

struct ProcessFileEntry {
  ElementHeader header;             // type X'F9'; its link is not used
  ProcessFileEntry* next = nullptr; // next entry of the process
  uint32_t owning_task = 0;         // task number of the task that last used the entry
  char file_name[8] = {};
  uint8_t* record_buffer = nullptr; // the owning task's record buffer
  void* request_chain = nullptr;    // first task request block of the owning task
  uint8_t last_positioner[4] = {};  // key number, kind, browse id (2); X'FFFFFFFF' none
  uint8_t reserved = 0;
  uint8_t modified = 0;             // 1 once the owning task changed a record
  uint8_t lock_count = 0;           // records held for update
  uint8_t organisation = 0;         // 0 KSDS, 1 ESDS, 2 RRDS (the definition's kind)
  rfh::ControlBlock fhcb;           // the record file handler's control block
  uint8_t key_definitions[rfh::kKeyDefinitionBlockSize] = {};
};

namespace fc {

// Request block kinds and states.
inline constexpr uint8_t kReadUpdateBlock = 0;
inline constexpr uint8_t kBrowseBlock = 1;
inline constexpr uint8_t kIdle = 0;
inline constexpr uint8_t kStarted = 1;
inline constexpr uint8_t kForward = 2;
inline constexpr uint8_t kBackward = 3;
inline constexpr uint8_t kHeld = 9;

// A task request block, in task storage, chained from the process file entry. The saved
// key follows the fixed part (the definition's key length, at least 4 bytes).
struct TaskRequestBlock {
  TaskRequestBlock* next;
  uint8_t key_number;      // the definition's key number (names the path)
  uint8_t kind;            // 0 read/update, 1 browse
  uint16_t browse_id;      // machine order; 0 for kind 0
  uint8_t* held_buffer;    // kind 0: the locate buffer of the record held for update
  uint8_t equal_start;     // kind 1: browse mode
  uint8_t generic;
  uint16_t generic_length; // machine order
  uint8_t* locate_buffer;  // the buffer last given to the caller in locate mode
  uint32_t record_position;
  uint8_t state;           // 0 idle, 1 started, 2 forward, 3 backward, 9 held
  uint8_t key[4];          // saved key, relative byte address or relative record number
};
inline constexpr size_t kRequestBlockFixed = offsetof(TaskRequestBlock, key);

}  // namespace fc

}  // namespace qrv
