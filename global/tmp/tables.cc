/*
 * Keeps keyed entries in shared chains, either hashed over buckets or in one list, and lets them
 * be added, found, browsed and deleted. function_table turns a function code into the table, key
 * class, entry length and type, and the request routines then work from that description. A key
 * class fixes which key and which link field are used, so one entry can be in several chains at
 * once. file_find also keeps a chain of file entries private to the process, which
 * release_process_files frees.
 */
#include "global/tmp/tables.h"

#include <cstring>

#include "global/process_state.h"
#include "global/storage.h"
#include "global/records/file_definition.h"

namespace qrv::tmp {

// The values are the key's offset, its length and the link's offset: class 3 compares 8 bytes at
// 0x24 and follows the link at 0x18. Class 2 links at 0x14, so an entry can join both chains
// without one disturbing the other.
KeyIndex key_index(uint8_t key_class) {
  switch (key_class) {
    case kKeyClass0: return {0x08, 4, 0x04};
    case kKeyClass2: return {0x0c, 8, 0x14};
    case kKeyClass3: return {0x24, 8, 0x18};
    default: return {0x0c, 8, 0x04};
  }
}

// Class 0 hashes its single 4-byte word, the others the sum of two, which wraps at 32 bits: words
// 5 and 7 give 12 % kTableBuckets + 1. The result starts at 1, so users subtract 1 for the array
// index.
uint32_t bucket_of(const uint8_t* key, uint8_t key_class) {
  uint32_t n = key_class == kKeyClass0 ? load_be32(key) : load_be32(key) + load_be32(key + 4);
  return n % kTableBuckets + 1;
}

ElementHeader* link_at(const void* block, std::size_t offset) {
  return from_area_address<ElementHeader>(load_le32(static_cast<const uint8_t*>(block) + offset));
}

void set_link_at(void* block, std::size_t offset, const void* next) {
  store_le32(static_cast<uint8_t*>(block) + offset, next == nullptr ? 0 : area_address(next));
}

Ptr32<ElementHeader>* Table::head_for(const uint8_t* key, uint8_t key_class) const {
  if (hashed != nullptr) return &hashed->buckets[bucket_of(key, key_class) - 1];
  return list;
}

// All zeros or all blanks count as empty, a mixture of the two does not. With n = 0 the result is
// true.
bool empty_name(const void* p, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  bool zeros = true, blanks = true;
  for (std::size_t i = 0; i < n; ++i) {
    zeros = zeros && b[i] == 0;
    blanks = blanks && b[i] == ' ';
  }
  return zeros || blanks;
}

namespace {

const uint8_t* key_of(const ElementHeader* e, const KeyIndex& ix) {
  return reinterpret_cast<const uint8_t*>(e) + ix.key_offset;
}

// The pseudo-block whose link field is the head.
void* pseudo(Ptr32<ElementHeader>* head, std::size_t link) {
  // The link field of this address is the head itself: with link 0x14 it lies 0x14 bytes before
  // the head. insert and remove then need no special case for the first entry. Nothing but the
  // link may be read through it.
  return reinterpret_cast<uint8_t*>(head) - link;
}

}  // namespace

ElementHeader* find(const Table& t, const uint8_t* key, uint8_t key_class) {
  const KeyIndex& ix = t.index;
  for (ElementHeader* e = t.head_for(key, key_class)->get(); e != nullptr; e = link_at(e, ix.link)) {
    if (std::memcmp(key_of(e, ix), key, ix.key_length) == 0) return e;
  }
  return nullptr;
}

// Appends at the end of the chain, so browse meets a bucket's entries in the order they were
// added. Duplicates are not looked for here; simple_add does that first.
void insert(const Table& t, ElementHeader* entry, uint8_t key_class) {
  const KeyIndex& ix = t.index;
  void* pred = pseudo(t.head_for(key_of(entry, ix), key_class), ix.link);
  for (ElementHeader* next = link_at(pred, ix.link); next != nullptr; next = link_at(pred, ix.link)) {
    pred = next;
  }
  set_link_at(entry, ix.link, nullptr);
  set_link_at(pred, ix.link, entry);
}

// Finds the entry by address, but its key still selects the bucket, so an entry must be removed
// before its key is changed.
bool remove(const Table& t, ElementHeader* entry, uint8_t key_class) {
  const KeyIndex& ix = t.index;
  void* pred = pseudo(t.head_for(key_of(entry, ix), key_class), ix.link);
  for (ElementHeader* cur = link_at(pred, ix.link); cur != nullptr; cur = link_at(pred, ix.link)) {
    if (cur == entry) {
      set_link_at(pred, ix.link, link_at(cur, ix.link));
      set_link_at(entry, ix.link, nullptr);
      return true;
    }
    pred = cur;
  }
  return false;
}

ElementHeader* browse(const Table& t, const uint8_t* key, uint8_t key_class, bool* not_found) {
  *not_found = false;
  const KeyIndex& ix = t.index;
  // A key whose first four bytes are zero asks for the first entry, even if later bytes are set.
  const bool from_start = load_be32(key) == 0;
  if (t.hashed == nullptr) {
    ElementHeader* e = t.list->get();
    if (from_start) return e;
    for (; e != nullptr; e = link_at(e, ix.link)) {
      // The caller's key is the only cursor; no position is kept between calls. A null link here
      // means the end, while not_found tells that no entry has the key to go on from.
      if (std::memcmp(key_of(e, ix), key, ix.key_length) == 0) return link_at(e, ix.link);
    }
    *not_found = true;
    return nullptr;
  }
  uint32_t bucket = 1;
  if (!from_start) {
    ElementHeader* e = find(t, key, key_class);
    if (e == nullptr) {
      *not_found = true;
      return nullptr;
    }
    if (ElementHeader* next = link_at(e, ix.link)) return next;
    // The entry was last in its bucket, so the search goes on with the next: from bucket 3 it
    // starts at 4, which is index 3. After the last bucket the loop does not run.
    bucket = bucket_of(key, key_class) + 1;
  }
  for (; bucket <= static_cast<uint32_t>(kTableBuckets); ++bucket) {
    if (ElementHeader* first = t.hashed->buckets[bucket - 1].get()) return first;
  }
  return nullptr;
}

FunctionTable function_table(RegionArea* area, uint8_t function) {
  FunctionTable ft;
  auto hashed = [&](Ptr32<TableDescriptor>& d, uint8_t kc, uint32_t len, uint8_t type) {
    ft.table.hashed = d.get();
    ft.key_class = kc;
    ft.entry_length = len;
    ft.type = type;
    ft.valid = ft.table.hashed != nullptr;
  };
  auto listed = [&](Ptr32<ElementHeader>& head, uint8_t kc, uint32_t len, uint8_t type) {
    ft.table.list = &head;
    ft.key_class = kc;
    ft.entry_length = len;
    ft.type = type;
    ft.valid = true;
  };
  switch (function) {
    case kTmpPrograms: hashed(area->program_table, kKeyClass1, kProgramEntryLength, kTypeProgram); break;
    case kTmpTransactions:
      hashed(area->transaction_table, kKeyClass0, kTransactionEntryLength, kTypeTransaction);
      break;
    case kTmpFiles: listed(area->file_list, kKeyClass1, kFileDefinitionLength, kTypeFile); break;
    case kTmpQueueNames:
      listed(area->queue_name_list, kKeyClass1, kQueueNameEntryLength, kTypeQueueName);
      break;
    case kTmpTdQueues: listed(area->td_queue_list, kKeyClass0, kTdQueueEntryLength, kTypeTdQueue); break;
    case kTmpTerminals: hashed(area->terminal_table, kKeyClass0, kTerminalEntryLength, kTypeTerminalPcb); break;
    case kTmpTimed: listed(area->schedule_chain, kKeyClass1, 52, kTypeScheduleTimed); break;
    case kTmpConnections:
      listed(area->connection_list, kKeyClass0, 0, kTypeTerminalPcb);
      // This chain has its own link at 0x20, which no key class describes. The early return keeps
      // the common assignment below from overwriting it.
      ft.table.index.link = 0x20;
      ft.table.index.key_offset = 0x08;
      ft.table.index.key_length = 4;
      return ft;
    case kTmpConnectionNames: hashed(area->connection_name_index, kKeyClass2, 0, kTypeTerminalPcb); break;
    case kTmpConnectionAliases: hashed(area->connection_alias_index, kKeyClass3, 0, kTypeTerminalPcb); break;
    case kTmpNames: hashed(area->name_table, kKeyClass1, kNameEntryLength, kTypeName); break;
    default: return ft;
  }
  ft.table.index = key_index(ft.key_class);
  return ft;
}

namespace {

// Tells which entries hold an extension pointer at 0x20. Elsewhere that place can mean something
// else; the connection list uses it for its link.
bool has_extension_field(uint8_t type) {
  return type == kTypeTransaction || type == kTypeProgram || type == kTypeTdQueue ||
         type == kTypeFile || type == kTypeQueueName;
}

Ptr32<ElementHeader>* extension_of(ElementHeader* e) {
  return reinterpret_cast<Ptr32<ElementHeader>*>(reinterpret_cast<uint8_t*>(e) + 0x20);
}

void return_entry(TmpRequest* request, const FunctionTable& ft, ElementHeader* e) {
  request->entry = e;
  const KeyIndex& ix = ft.table.index;
  // Cleared first, so a 4-byte key leaves no old bytes behind it. Passing the key back unchanged
  // continues the browse.
  std::memset(request->key, 0, sizeof request->key);
  std::memcpy(request->key, key_of(e, ix), ix.key_length);
}

}  // namespace

void simple_add(RegionArea* area, const FunctionTable& ft, TmpRequest* request) {
  const auto* image = static_cast<const uint8_t*>(request->entry);
  const KeyIndex& ix = ft.table.index;
  if (find(ft.table, image + ix.key_offset, ft.key_class) != nullptr) {
    request->result = kTmpAlreadyThere;
    return;
  }
  ElementHeader* e = region_get(area, ft.entry_length, ft.type);
  if (e == nullptr) {
    request->result = kTmpNoStorage;
    return;
  }
  // The header stays as region_get made it. The copy must precede insert, which reads the key from
  // the new entry to pick the bucket.
  std::memcpy(reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader), image + sizeof(ElementHeader),
              ft.entry_length - sizeof(ElementHeader));
  e->link.clear();
  insert(ft.table, e, ft.key_class);
  request->entry = e;
  request->result = kTmpDone;
}

void simple_delete(RegionArea* area, const FunctionTable& ft, TmpRequest* request) {
  ElementHeader* e = find(ft.table, reinterpret_cast<const uint8_t*>(request->key), ft.key_class);
  if (e == nullptr) {
    request->result = kTmpNotFound;
    return;
  }
  // Unlinked while the key is still intact. The extension then goes before the entry, because its
  // address is stored there.
  remove(ft.table, e, ft.key_class);
  if (has_extension_field(e->type)) {
    Ptr32<ElementHeader>* ext = extension_of(e);
    if (*ext) region_release(area, ext->get());
    ext->clear();
  }
  region_release(area, e);
  request->entry = nullptr;
  request->result = kTmpDone;
}

void simple_find(const FunctionTable& ft, TmpRequest* request) {
  ElementHeader* e = find(ft.table, reinterpret_cast<const uint8_t*>(request->key), ft.key_class);
  request->entry = e;
  request->result = e != nullptr ? kTmpDone : kTmpNotFound;
}

void simple_browse(const FunctionTable& ft, TmpRequest* request) {
  bool not_found = false;
  ElementHeader* e = browse(ft.table, reinterpret_cast<const uint8_t*>(request->key), ft.key_class,
                            &not_found);
  if (e == nullptr) {
    request->entry = nullptr;
    request->result = not_found ? kTmpNotFound : kTmpEndOfBrowse;
    return;
  }
  return_entry(request, ft, e);
  request->result = kTmpDone;
}

void attach_extension(RegionArea* area, const FunctionTable& ft, TmpRequest* request) {
  const auto* image = static_cast<const ElementHeader*>(request->entry);
  ElementHeader* e = find(ft.table, reinterpret_cast<const uint8_t*>(request->key), ft.key_class);
  if (e == nullptr) {
    request->result = kTmpNotFound;
    return;
  }
  Ptr32<ElementHeader>* ext = extension_of(e);
  if (*ext) {
    request->result = kTmpAlreadyThere;
    return;
  }
  const uint32_t length = image->length.get();
  if (length < sizeof(ElementHeader)) {
    request->result = kTmpInvalidOperation;
    return;
  }
  const uint32_t limit = area->get_limit.get();
  // A nonzero limit caps the length before storage is asked for; 0 means that no limit is applied
  // here.
  ElementHeader* x = (limit != 0 && length > limit) ? nullptr : region_get(area, length, kTypeExtension);
  if (x == nullptr) {
    request->result = kTmpNoStorage;
    return;
  }
  std::memcpy(reinterpret_cast<uint8_t*>(x) + sizeof(ElementHeader),
              reinterpret_cast<const uint8_t*>(image) + sizeof(ElementHeader),
              length - sizeof(ElementHeader));
  x->link.clear();
  ext->set(x);
  request->entry = e;
  request->result = kTmpDone;
}

void queue_best_match(const FunctionTable& ft, TmpRequest* request) {
  ElementHeader* generic = nullptr;
  for (ElementHeader* e = ft.table.list->get(); e != nullptr; e = link_at(e, 4)) {
    auto* q = reinterpret_cast<QueueNameEntry*>(e);
    // An exact name ends the search at once. A generic one is only remembered, and a later match
    // replaces it, so list order decides among generic names. A generic length of 0 matches any
    // name.
    if (!q->generic()) {
      if (std::memcmp(q->name, request->key, 8) == 0) {
        request->entry = e;
        request->result = kTmpDone;
        return;
      }
      continue;
    }
    uint32_t n = q->generic_length();
    if (n > 8) n = 8;
    if (std::memcmp(q->name, request->key, n) == 0) generic = e;
  }
  request->entry = generic;
  request->result = generic != nullptr ? kTmpDone : kTmpNotFound;
}

void td_find(const FunctionTable& ft, TmpRequest* request) {
  uint8_t key[4];
  std::memcpy(key, request->key, 4);
  // Indirection is followed only for kKeyClassIndirect, at most 8 times: A to B to C takes two
  // steps. Otherwise an indirect entry is itself the result.
  const int levels = request->key_class == kKeyClassIndirect ? 8 : 0;
  for (int level = 0;; ++level) {
    auto* q = reinterpret_cast<TdQueueEntry*>(find(ft.table, key, kKeyClass0));
    if (q == nullptr) break;
    if (levels == 0 || q->kind != kTdIndirect) {
      request->entry = q;
      request->result = kTmpDone;
      return;
    }
    if (level == levels) break;  // too deep: a loop
    std::memcpy(key, q->indirect_target, 4);
  }
  request->entry = nullptr;
  request->result = kTmpNotFound;
}

void file_find(const FunctionTable& ft, TmpRequest* request, bool browse_op) {
  if (browse_op) {
    simple_browse(ft, request);
  } else {
    simple_find(ft, request);
  }
  request->extension = nullptr;
  if (request->result != kTmpDone) return;
  ProcessState& st = process_state();
  if (st.anchor == nullptr) return;
  auto* e = static_cast<FileDefinition*>(request->entry);
  // A path goes by its base file's name here, so several paths over one file share one process
  // entry.
  const char* name = e->kind == kFilePath ? e->base_name : e->name;
  auto* pfe = static_cast<ProcessFileEntry*>(st.anchor->tmp_chain);
  for (; pfe != nullptr; pfe = pfe->next) {
    if (std::memcmp(pfe->file_name, name, 8) == 0) break;
  }
  // Browsing returns an existing process entry but does not create one; a direct find does.
  if (pfe == nullptr && !browse_op) {
    auto* source = e;
    if (e->kind == kFilePath) {
      // A path's own kind is kFilePath, so the organisation and record lengths are taken from the
      // base file's definition.
      source = reinterpret_cast<FileDefinition*>(find(ft.table, reinterpret_cast<const uint8_t*>(name), kKeyClass1));
      if (source == nullptr) {
        request->result = kTmpFileNotFound;
        return;
      }
    }
    pfe = new ProcessFileEntry{};
    pfe->header.type = kTypeFile;
    pfe->header.length.set(static_cast<uint32_t>(sizeof(ProcessFileEntry)));
    std::memcpy(pfe->file_name, name, 8);
    pfe->organisation = source->kind;
    pfe->fhcb.open_mode = kProcessFileNotOpen;
    if (source->record_length.get() != source->min_record_length.get()) pfe->fhcb.recording_mode = 1;
    pfe->next = static_cast<ProcessFileEntry*>(st.anchor->tmp_chain);
    st.anchor->tmp_chain = pfe;
  }
  request->extension = pfe;
}

void release_process_files(GlobalRequestAnchor* anchor) {
  auto* pfe = static_cast<ProcessFileEntry*>(anchor->tmp_chain);
  while (pfe != nullptr) {
    // Read before the entry is deleted. The chain head is cleared at the end, so a second call
    // finds nothing to free.
    ProcessFileEntry* next = pfe->next;
    delete pfe;
    pfe = next;
  }
  anchor->tmp_chain = nullptr;
}

}  // namespace qrv::tmp
