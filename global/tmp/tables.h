// The installed-resource tables: hashed tables (67 buckets) and listed tables, walked through
// the link field that the key class names. The caller holds the global lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/records/tmp_records.h"

namespace qrv::tmp {

// Where a key class keeps its key and its link.
struct KeyIndex {
  uint8_t key_offset;
  uint8_t key_length;
  uint8_t link;
};
KeyIndex key_index(uint8_t key_class);

// Bucket of a key, 1 to 67: class 0 the key as a 32-bit BE number; other classes the sum of
// its two BE halves (mod 2^32); mod 67, plus 1.
uint32_t bucket_of(const uint8_t* key, uint8_t key_class);

// The link at `offset` of a block, as a native pointer, and its setter.
ElementHeader* link_at(const void* block, std::size_t offset);
void set_link_at(void* block, std::size_t offset, const void* next);

// The head a key falls in: the bucket head of a hashed table, the list head of a listed one.
struct Table {
  TableDescriptor* hashed = nullptr;      // hashed tables
  Ptr32<ElementHeader>* list = nullptr;   // listed tables
  KeyIndex index{};
  Ptr32<ElementHeader>* head_for(const uint8_t* key, uint8_t key_class) const;
};

// Finds the entry with `key` (the index's length); null when none.
ElementHeader* find(const Table& t, const uint8_t* key, uint8_t key_class);
// Appends at the tail of the key's chain.
void insert(const Table& t, ElementHeader* entry, uint8_t key_class);
// Unlinks from its chain; false when it is not on it.
bool remove(const Table& t, ElementHeader* entry, uint8_t key_class);
// Browse: the first entry (key of 4 zero bytes) or the one after `key`; null at the end.
// *not_found is set when the key itself is not in the table.
ElementHeader* browse(const Table& t, const uint8_t* key, uint8_t key_class, bool* not_found);

// A field is blanks or binary zeros.
bool empty_name(const void* p, std::size_t n);

// The table of a function (1 to 5, 7, 8, 10, 11, 13) on this area.
struct FunctionTable {
  Table table;
  uint8_t key_class = 0;
  uint32_t entry_length = 0;
  uint8_t type = 0;
  bool valid = false;
};
FunctionTable function_table(RegionArea* area, uint8_t function);

// The common operations of the simple tables: add (1), delete (2), find (3), browse (4),
// attach an extension (X'13'). Fill request->result and ->entry.
void simple_add(RegionArea* area, const FunctionTable& ft, TmpRequest* request);
void simple_delete(RegionArea* area, const FunctionTable& ft, TmpRequest* request);
void simple_find(const FunctionTable& ft, TmpRequest* request);
void simple_browse(const FunctionTable& ft, TmpRequest* request);
void attach_extension(RegionArea* area, const FunctionTable& ft, TmpRequest* request);

// Function 4, operation 3: the exact entry wins, else the last generic match.
void queue_best_match(const FunctionTable& ft, TmpRequest* request);
// Function 5, operation 3: with key class 7 indirect queues are followed (at most 8 levels).
void td_find(const FunctionTable& ft, TmpRequest* request);
// Function 3, operations 3 and 4: the entry and the process's own process file entry.
void file_find(const FunctionTable& ft, TmpRequest* request, bool browse);

// Frees the process's process file entries (anchor +0x38), when it leaves the region.
void release_process_files(GlobalRequestAnchor* anchor);

}  // namespace qrv::tmp
