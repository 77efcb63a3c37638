// The records of the four queue files: the 11-byte key (record type, name, item number), the
// 17-byte queue header and the 13 + n byte queue item. Byte-exact; binary fields big-endian.
//
// A queue is its header (item 0) and its items (1 to 65535) under one type and name. The
// header's item count is the highest item written; its last item read is the last one read
// in sequence (temporary storage) or consumed (transient data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrv::queues {

inline constexpr size_t kKeyLength = 11;
inline constexpr size_t kItemPrefix = 13;
inline constexpr size_t kHeaderLength = 17;
inline constexpr uint16_t kMaxItem = 65535;
// The largest record the files take, so the largest item is 32767 - 13 bytes.
inline constexpr uint16_t kMaxRecord = 32767;
inline constexpr uint16_t kMaxData = kMaxRecord - kItemPrefix;

// Record types (key byte 0).
inline constexpr uint8_t kTypeTsFirst = 0x01;   // temporary storage of the first class, page queues
inline constexpr uint8_t kTypeTsSecond = 0x02;  // temporary storage of the second class
inline constexpr uint8_t kTypeTd = 0x04;        // transient data: 4-character name, 4 blanks
inline constexpr uint8_t kTypeElement = 0x10;   // interval-control element: request id
inline constexpr uint8_t kTypeStartData = 0x80; // start data: request id

// File numbers and logical names, in table order.
inline constexpr uint8_t kFileTsRecoverable = 1;  // ZJTSRC
inline constexpr uint8_t kFileTsPlain = 2;        // ZJTSNR
inline constexpr uint8_t kFileTdRecoverable = 3;  // ZJTDRC
inline constexpr uint8_t kFileTdPlain = 4;        // ZJTDNR
inline constexpr int kQueueFiles = 4;
inline constexpr const char* kLogicalNames[kQueueFiles] = {"ZJTSRC  ", "ZJTSNR  ", "ZJTDRC  ",
                                                           "ZJTDNR  "};

struct QueueKey {
  uint8_t type;
  char name[8];
  uint8_t item[2];

  uint16_t item_number() const { return static_cast<uint16_t>(item[0] << 8 | item[1]); }
  void set_item(uint16_t n) {
    item[0] = static_cast<uint8_t>(n >> 8);
    item[1] = static_cast<uint8_t>(n);
  }
};
static_assert(sizeof(QueueKey) == kKeyLength);
static_assert(offsetof(QueueKey, name) == 1 && offsetof(QueueKey, item) == 9);

struct QueueHeader {
  QueueKey key;          // item 0
  uint8_t reserved[2];   // binary zero
  uint8_t count[2];      // highest item written
  uint8_t last_read[2];  // last item read or consumed; 0 none

  uint16_t item_count() const { return static_cast<uint16_t>(count[0] << 8 | count[1]); }
  uint16_t last_item_read() const {
    return static_cast<uint16_t>(last_read[0] << 8 | last_read[1]);
  }
  void set_item_count(uint16_t n) {
    count[0] = static_cast<uint8_t>(n >> 8);
    count[1] = static_cast<uint8_t>(n);
  }
  void set_last_item_read(uint16_t n) {
    last_read[0] = static_cast<uint8_t>(n >> 8);
    last_read[1] = static_cast<uint8_t>(n);
  }
};
static_assert(sizeof(QueueHeader) == kHeaderLength);
static_assert(offsetof(QueueHeader, count) == 13 && offsetof(QueueHeader, last_read) == 15);

struct QueueItem {
  QueueKey key;          // item n
  uint8_t length[2];     // data length n
  uint8_t data[1];       // n bytes

  uint16_t data_length() const { return static_cast<uint16_t>(length[0] << 8 | length[1]); }
  void set_data_length(uint16_t n) {
    length[0] = static_cast<uint8_t>(n >> 8);
    length[1] = static_cast<uint8_t>(n);
  }
};
static_assert(offsetof(QueueItem, length) == 11 && offsetof(QueueItem, data) == kItemPrefix);

// A record as read back from a queue file, checked: what it is and, for an item, where its
// data lies. Records come from files other processes (or a crash) wrote, so nothing in them
// is trusted: a header must be exactly 17 bytes with zero reserved bytes and a last item read
// not above its count; an item's data length must match the record's length.
enum class RecordKind { kBad, kHeader, kItem };
struct RecordView {
  RecordKind kind = RecordKind::kBad;
  uint8_t type = 0;
  uint16_t item = 0;
  uint16_t count = 0;       // header
  uint16_t last_read = 0;   // header
  const uint8_t* data = nullptr;  // item
  uint16_t data_length = 0;       // item
};
RecordView read_record(const uint8_t* record, size_t length);

}  // namespace qrv::queues
