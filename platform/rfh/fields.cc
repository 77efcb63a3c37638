// Field accessors and the key definition block: shared by the client library and rfh.so.
#include "platform/bytes/bytes.h"
#include "platform/rfh/rfh.h"

#include <cstring>

namespace qrv::rfh {

// The block keeps the pointer, not a copy, so the name must outlive the block's use. A longer
// length is capped because 65536 would wrap to 0, which the handler takes as "measure the name".
void set_name(ControlBlock* cb, const char* name, size_t length) {
  cb->file_name = name;
  store_be16(cb->name_length, static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length));
}

uint16_t max_length(const ControlBlock& cb) { return load_be16(cb.max_length); }
void set_max_length(ControlBlock* cb, uint16_t v) { store_be16(cb->max_length, v); }
uint16_t min_length(const ControlBlock& cb) { return load_be16(cb.min_length); }
void set_min_length(ControlBlock* cb, uint16_t v) { store_be16(cb->min_length, v); }
uint16_t current_length(const ControlBlock& cb) { return load_be16(cb.current_length); }
void set_current_length(ControlBlock* cb, uint16_t v) { store_be16(cb->current_length, v); }
uint16_t key_of_reference(const ControlBlock& cb) { return load_be16(cb.key_of_reference); }
void set_key_of_reference(ControlBlock* cb, uint16_t v) { store_be16(cb->key_of_reference, v); }
uint32_t relative_number(const ControlBlock& cb) { return load_be32(cb.relative_number); }
void set_relative_number(ControlBlock* cb, uint32_t v) { store_be32(cb->relative_number, v); }
uint32_t record_position(const ControlBlock& cb) { return load_be32(cb.record_position); }
void set_record_position(ControlBlock* cb, uint32_t v) { store_be32(cb->record_position, v); }
uint16_t name_length(const ControlBlock& cb) { return load_be16(cb.name_length); }

// Lays out the header, then one entry per key, then one component per key; each entry holds the
// offset of its component from the block's start. The caller must supply kKeyDefinitionBlockSize
// bytes, as the whole block is cleared. A bad count is refused before anything is written.
bool write_key_definitions(uint8_t* block, const KeySpec* keys, int count) {
  if (count < 1 || count > 1 + kMaxAlternateKeys) return false;
  size_t components = kKeyHeaderSize + kKeyEntrySize * count;
  size_t used = components + kKeyComponentSize * count;
  std::memset(block, 0, kKeyDefinitionBlockSize);
  store_be16(block, static_cast<uint16_t>(used));
  store_be16(block + 6, static_cast<uint16_t>(count));
  for (int i = 0; i < count; ++i) {
    uint8_t* entry = block + kKeyHeaderSize + kKeyEntrySize * i;
    size_t component = components + kKeyComponentSize * i;
    store_be16(entry, 1);
    store_be16(entry + 2, static_cast<uint16_t>(component));
    // The prime key (index 0) is stored as unique even if its KeySpec allows duplicates.
    entry[4] = (i > 0 && keys[i].duplicates) ? kKeyDuplicates : 0;
    store_be32(block + component + 2, keys[i].offset);
    store_be32(block + component + 6, keys[i].length);
  }
  return true;
}

// Returns the number of keys in the block, which can exceed `capacity`: further keys are checked
// but not stored. Returns -1 for a bad count or component offset; keys before the bad one may
// already be filled in.
int read_key_definitions(const uint8_t* block, KeySpec* keys, int capacity) {
  int count = load_be16(block + 6);
  if (count < 1 || count > 1 + kMaxAlternateKeys) return -1;
  for (int i = 0; i < count; ++i) {
    const uint8_t* entry = block + kKeyHeaderSize + kKeyEntrySize * i;
    size_t component = load_be16(entry + 2);
    // The offset comes from the caller's block, so it is checked before use: the component must
    // start behind the header and end inside the block.
    if (component < kKeyHeaderSize || component + kKeyComponentSize > kKeyDefinitionBlockSize) {
      return -1;
    }
    if (i < capacity) {
      keys[i].offset = load_be32(block + component + 2);
      keys[i].length = load_be32(block + component + 6);
      keys[i].duplicates = i > 0 && (entry[4] & kKeyDuplicates) != 0;
    }
  }
  return count;
}

}  // namespace qrv::rfh
