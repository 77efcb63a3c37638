// The four queue files of a region: their table, their creation at region start and the
// region's queue-file block that names them for the task processes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "global/records/region_area.h"

namespace qrv::queues {

// One queue file, in the order of the SIT's names and of the queue-file block's
// specifications: ZJTSNR, ZJTSRC, ZJTDNR, ZJTDRC.
struct QueueFileSpec {
  const char* logical;   // logical name
  uint8_t number;        // file number of the queue-record server (1 ZJTSRC .. 4 ZJTDNR)
  bool recoverable;
  uint32_t block_offset; // offset of its specification pointer in the queue-file block
};
inline constexpr std::array<QueueFileSpec, 4> kQueueFileSpecs = {{
    {"ZJTSNR", 2, false, 0x20c},
    {"ZJTSRC", 1, true, 0x210},
    {"ZJTDNR", 4, false, 0x214},
    {"ZJTDRC", 3, true, 0x218},
}};
using QueueFileNames = std::array<std::string, 4>;  // in kQueueFileSpecs order

// Attributes every queue file has: indexed, variable records of 11 to 32767 bytes, one
// unique key of 11 bytes at offset 0.
inline constexpr uint16_t kQueueFileMinLength = 11;
inline constexpr uint16_t kQueueFileMaxLength = 32767;

// Creates each missing queue file `directory`/name with the record file handler (mode 0660)
// and checks each existing one, which is never touched. False with *error naming the file
// when a file cannot be created or has other attributes than its table entry.
bool ensure_queue_files(const std::string& directory, const QueueFileNames& names,
                        std::string* error);

// The queue-file block's length, and its paging command fields (7 characters each).
inline constexpr uint32_t kQueueBlockLength = 0x21c;
inline constexpr uint32_t kPagingOffset[4] = {8, 15, 22, 29};

// Fills the specification pointers of the queue-file `block` (region storage) with
// specifications of `directory`/name taken from region storage: +8 the path's length
// (16-bit big-endian), +10 the path. False when the region has no storage left.
bool set_queue_file_specs(RegionArea* area, uint8_t* block, const std::string& directory,
                          const QueueFileNames& names);

// The path of the queue file of server file number `number` (1 to 4) in the region's block,
// copied into `out` (at most 255 characters, blank-padded to 255); false when the region
// has no block or no specification for it.
bool queue_file_path(const RegionArea* area, uint8_t number, char out[255]);

}  // namespace qrv::queues
