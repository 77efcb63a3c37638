/*
 * Creates or checks the four queue files of a region, publishes their paths in region storage, and
 * decodes the records read from them. The file table drives the first three jobs: its position
 * picks the configured name, while its block offset is where set_queue_file_specs stores a
 * specification's address and queue_file_path later finds it. That lookup therefore works only
 * after the specifications have been set. Record decoding stands apart and touches no region
 * storage.
 */
#include "resource/queues/queue_files.h"

#include <cstring>

#include "global/storage.h"
#include "platform/bytes/bytes.h"
#include "platform/rfh/rfh.h"
#include "resource/queues/queue_records.h"

namespace qrv::queues {

namespace {

// The attributes of an existing file against its table entry: "" or what differs.
std::string check_existing(const std::string& path, bool recoverable) {
  rfh::ControlBlock cb{};
  uint8_t keys[rfh::kKeyDefinitionBlockSize] = {};
  cb.key_definitions = keys;
  rfh::set_name(&cb, path.data(), path.size());
  rfh::call(rfh::kFileInformation, &cb);
  if (!rfh::status_is(cb, rfh::kOk)) {
    return "cannot be read (status " + std::string(rfh::status_of(cb)) + ")";
  }
  rfh::KeySpec k[4];
  const int n = rfh::read_key_definitions(keys, k, 4);
  if (cb.organisation != rfh::kIndexed || n != 1 || k[0].offset != 0 ||
      k[0].length != kKeyLength || rfh::min_length(cb) != kQueueFileMinLength ||
      rfh::max_length(cb) < kItemPrefix + 1) {
    return "is not an indexed file with an 11-byte key at offset 0";
  }
  if ((cb.recoverable != 0) != recoverable) {
    return recoverable ? "is not recoverable" : "is recoverable";
  }
  return "";
}

}  // namespace

bool ensure_queue_files(const std::string& directory, const QueueFileNames& names,
                        std::string* error) {
  for (size_t i = 0; i < kQueueFileSpecs.size(); ++i) {
    const QueueFileSpec& s = kQueueFileSpecs[i];
    const std::string path = directory + "/" + names[i];
    rfh::Attributes a{};
    a.name = path.c_str();
    a.name_length = path.size();
    a.organisation = rfh::kIndexed;
    a.min_length = kQueueFileMinLength;
    a.max_length = kQueueFileMaxLength;
    a.prime = {0, kKeyLength, false};
    a.recoverable = s.recoverable;
    // Creation is tried first, so only an "exists" status leads to the attribute check; any other
    // failure ends the loop, and files created earlier in it stay.
    if (rfh::create(&a) == 0) continue;
    if (a.status[0] != rfh::kExists[0] || a.status[1] != rfh::kExists[1]) {
      *error = "queue file " + path + " cannot be created: " + a.message;
      return false;
    }
    const std::string why = check_existing(path, s.recoverable);
    if (!why.empty()) {
      *error = "queue file " + path + " " + why;
      return false;
    }
  }
  return true;
}

bool set_queue_file_specs(RegionArea* area, uint8_t* block, const std::string& directory,
                          const QueueFileNames& names) {
  for (size_t i = 0; i < kQueueFileSpecs.size(); ++i) {
    const std::string path = directory + "/" + names[i];
    // Ten bytes precede the path and a terminating null follows it: a 20-character path takes 31
    // bytes.
    const uint32_t length = static_cast<uint32_t>(10 + path.size() + 1);
    auto* spec = reinterpret_cast<uint8_t*>(region_get(area, length, kTypeRegionTable));
    // On failure the pointers already stored for earlier files remain set.
    if (spec == nullptr) return false;
    // The stored length leaves out the terminating null.
    store_be16(spec + 8, static_cast<uint16_t>(path.size()));
    std::memcpy(spec + 10, path.c_str(), path.size() + 1);
    store_le32(block + kQueueFileSpecs[i].block_offset, area_address(spec));
  }
  return true;
}

bool queue_file_path(const RegionArea* area, uint8_t number, char out[255]) {
  // Blanking first pads short paths and leaves all blanks on every false return.
  std::memset(out, ' ', 255);
  if (area == nullptr) return false;
  const uint8_t* block = area->queue_file_block.get();
  if (block == nullptr) return false;
  for (const QueueFileSpec& s : kQueueFileSpecs) {
    // The server's number is not the table position: number 1 matches the second entry, offset
    // 0x210.
    if (s.number != number) continue;
    const auto* spec = from_area_address<const uint8_t>(load_le32(block + s.block_offset));
    if (spec == nullptr) return false;
    size_t n = load_be16(spec + 8);
    if (n > 255) n = 255;
    std::memcpy(out, spec + 10, n);
    return n > 0;
  }
  return false;
}

RecordView read_record(const uint8_t* record, size_t length) {
  RecordView v;
  if (record == nullptr || length < kKeyLength) return v;
  QueueKey k;
  std::memcpy(&k, record, kKeyLength);
  // Type and item are filled before the checks, so a kBad view can carry them; test kind first.
  v.type = k.type;
  v.item = k.item_number();
  if (v.item == 0) {
    if (length != kHeaderLength) return v;
    QueueHeader h;
    std::memcpy(&h, record, kHeaderLength);
    if (h.reserved[0] != 0 || h.reserved[1] != 0) return v;
    // Equal values pass, meaning every item was read: count 3 allows last read 3 but not 4.
    if (h.last_item_read() > h.item_count()) return v;
    v.count = h.item_count();
    v.last_read = h.last_item_read();
    v.kind = RecordKind::kHeader;
    return v;
  }
  if (length < kItemPrefix) return v;
  const uint16_t n = static_cast<uint16_t>(record[11] << 8 | record[12]);
  // Length bytes 01 02 give n = 258, so the record must be exactly 271 bytes; n = 0 with 13 bytes
  // is a valid empty item.
  if (static_cast<size_t>(n) + kItemPrefix != length) return v;
  // The view points into the caller's buffer, which must outlive it.
  v.data = record + kItemPrefix;
  v.data_length = n;
  v.kind = RecordKind::kItem;
  return v;
}

}  // namespace qrv::queues
