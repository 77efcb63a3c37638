/*
 * Manages two kinds of storage. Region storage is shared: region_get takes the first free block
 * that fits, splits it and claims more pages when none does, and region_release puts a block back
 * and merges it with its free neighbours. Nothing here takes the lock, so callers must hold it
 * around work on the region's lists. Task storage is private to the process: its blocks hang on a
 * request block and go back to the C heap. check_region_storage walks the region's lists and
 * reports the first inconsistency.
 */
#include "global/storage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "global/process_state.h"
#include "global/trace.h"

namespace qrv {
namespace {

inline constexpr uint32_t kStatusNoMemory = 8;
inline constexpr uint32_t kStatusBadLength = 87;

// A null area counts as switched off, so the task routines can pass process_state().area without a
// check.
bool storage_switch(const RegionArea* area) { return area != nullptr && area->storage_trace == 1; }

// Fields A and B: an address (its low 32 bits) and the first 4 bytes of a header.
void trace_block(uint8_t type, uint8_t point, uint8_t kind, const void* address,
                 const void* header) {
  uint8_t ab[8];
  store_be32(ab, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)));
  std::memcpy(ab + 4, header, 4);
  trace_store(make_trace(type, point, kind, ab));
}
void trace_block(uint8_t type, uint8_t point, uint8_t kind, const void* block) {
  trace_block(type, point, kind, block, block);
}

FreeBlock* sentinel_of(RegionArea* area) { return &area->storage_control->sentinel; }

// The address just past the block, which is where a following neighbour would start.
uint32_t block_end(const FreeBlock* b) { return area_address(b) + b->length.get(); }

// The list is a ring through the sentinel, so an empty list needs no special case: first is then
// the sentinel itself, and both its links end up at b.
void free_insert_front(FreeBlock* sentinel, FreeBlock* b) {
  FreeBlock* first = sentinel->next.get();
  b->next.set(first);
  b->prev.set(sentinel);
  first->prev.set(b);
  sentinel->next.set(b);
}

// Works for the first and last block too, because the sentinel stands in as neighbour. The block's
// own links are left as they were.
void free_unlink(FreeBlock* b) {
  b->prev->next.set(b->next.get());
  b->next->prev.set(b->prev.get());
}

FreeBlock* free_find(FreeBlock* sentinel, bool (*match)(const FreeBlock*, uint32_t), uint32_t at) {
  for (FreeBlock* f = sentinel->next.get(); f != sentinel; f = f->next.get()) {
    if (match(f, at)) return f;
  }
  return nullptr;
}

// Marks a run of free pages in use (from page 2) and puts them on the free list as one block.
bool grow(RegionArea* area, uint32_t length) {
  // Pages count from 1 and page n has its mark at page_map[n - 1]. The search starts at page 2, so
  // page 1 is not handed out.
  StorageControl* scb = area->storage_control.get();
  const uint32_t total = scb->pages.get();
  const uint32_t want = (length + kPageSize - 1) / kPageSize;
  uint32_t run = 0;
  for (uint32_t page = 2; page <= total; ++page) {
    // run is the number of unused pages in a row ending at this page; a used page resets it. With
    // want 3 and pages 5 to 7 unused, the run is complete at page 7, first is 5, and the block
    // starts 4 pages into the area.
    run = scb->page_map[page - 1] == 0 ? run + 1 : 0;
    if (run < want) continue;
    const uint32_t first = page - want + 1;
    std::memset(&scb->page_map[first - 1], 1, want);
    auto* b = from_area_address<FreeBlock>(area_address(area) + (first - 1) * kPageSize);
    b->type = kTypeFree;
    b->length.set(want * kPageSize);
    // The new block isn't merged with a free block next to it. Two free blocks can therefore touch
    // until a release beside them joins them.
    free_insert_front(sentinel_of(area), b);
    if (storage_switch(area)) {
      trace(kTraceRegionStorage, kPointGrown, kKindEvent, area_address(b), want * kPageSize);
    }
    return true;
  }
  if (storage_switch(area)) trace(kTraceRegionStorage, kPointGrowFailed, kKindError, want, length);
  return false;
}

}  // namespace

// Rounds up to a multiple of 16, at least 16: 0 gives 16 and 20 gives 32. The unit leaves room for
// a free block's links in even the smallest block. Where adding 15 would overflow, the result is
// false and *rounded is untouched.
bool round_region_length(uint32_t length, uint32_t* rounded) {
  if (length <= 16) {
    *rounded = 16;
    return true;
  }
  if (length > UINT32_MAX - 15) return false;
  *rounded = (length + 15) & ~uint32_t{15};
  return true;
}

// The sentinel linked to itself is the empty list. Its length of 0 adds nothing, and the searches
// stop at it without testing it.
void init_free_list(StorageControl* scb) {
  scb->sentinel.type = 0;
  scb->sentinel.length.set(0);
  scb->sentinel.next.set(&scb->sentinel);
  scb->sentinel.prev.set(&scb->sentinel);
}

ElementHeader* region_get(RegionArea* area, uint32_t length, uint8_t type) {
  uint32_t want = 0;
  if (!round_region_length(length, &want) || want > area_size(area) || want > kMaxElementLength) {
    if (storage_switch(area)) trace(kTraceRegionStorage, kPointGetFailed, kKindError, length, 0);
    return nullptr;
  }
  FreeBlock* sentinel = sentinel_of(area);
  // At most one growth is needed: a successful grow puts a block of at least want bytes at the
  // front, so the next pass finds it. A failed grow ends the loop.
  for (;;) {
    for (FreeBlock* b = sentinel->next.get(); b != sentinel; b = b->next.get()) {
      const uint32_t have = b->length.get();
      if (have < want) continue;
      // Both lengths are multiples of 16, so a remainder has at least 16 bytes and can hold a free
      // block. With have 64 and want 48, the last 16 bytes stay free.
      if (have > want) {
        // The remainder takes the block's place in the free list.
        auto* rest = from_area_address<FreeBlock>(area_address(b) + want);
        rest->type = kTypeFree;
        rest->length.set(have - want);
        rest->next.set(b->next.get());
        rest->prev.set(b->prev.get());
        b->prev->next.set(rest);
        b->next->prev.set(rest);
      } else {
        free_unlink(b);
      }
      // The element header lies over the free block's own bytes, so it is written only after the
      // list links have been used.
      auto* block = reinterpret_cast<ElementHeader*>(b);
      block->type = type;
      block->length.set(want);
      block->link.clear();
      if (storage_switch(area)) trace_block(kTraceRegionStorage, kPointGot, kKindEvent, block);
      return block;
    }
    if (!grow(area, want)) break;
  }
  if (storage_switch(area)) trace(kTraceRegionStorage, kPointGetFailed, kKindError, want, 0);
  return nullptr;
}

void region_release(RegionArea* area, ElementHeader* block) {
  // Traced before the type is overwritten, so the entry still shows what the block was.
  if (storage_switch(area)) trace_block(kTraceRegionStorage, kPointReleased, kKindEvent, block);
  FreeBlock* sentinel = sentinel_of(area);
  // The length in the header is taken as the size to free, so it must still be the one region_get
  // stored.
  auto* b = reinterpret_cast<FreeBlock*>(block);
  b->type = kTypeFree;
  free_insert_front(sentinel, b);
  // The free block that starts where this one ends.
  while (FreeBlock* f = free_find(
             sentinel, [](const FreeBlock* f, uint32_t at) { return area_address(f) == at; },
             block_end(b))) {
    // The loop repeats because several free blocks can lie in a row. A block at 0x100 of 0x20
    // bytes absorbs one at 0x120 of 0x40 bytes, becomes 0x60 long, and the next search looks for a
    // block at 0x160.
    b->length.set(b->length.get() + f->length.get());
    if (storage_switch(area)) trace_block(kTraceRegionStorage, kPointMergedFollowing, kKindEvent, b);
    free_unlink(f);
  }
  // The free block that ends where this one starts.
  while (FreeBlock* p = free_find(
             sentinel, [](const FreeBlock* p, uint32_t at) { return block_end(p) == at; },
             area_address(b))) {
    // Here the earlier block survives, since the merged block must start at the lower address. b
    // then moves to it, so the next pass looks for a block that ends where it starts.
    p->length.set(p->length.get() + b->length.get());
    if (storage_switch(area)) trace_block(kTraceRegionStorage, kPointMergedPreceding, kKindEvent, p);
    free_unlink(b);
    b = p;
  }
}

void trace_release_not_found(RegionArea* area, uint32_t address) {
  if (!storage_switch(area)) return;
  uint8_t ab[8] = {};
  store_be32(ab, address);
  // The address may be foreign, so the header is read only when its 4 bytes lie inside the area;
  // otherwise that field stays zero.
  if (inside_area(area, address, 4)) std::memcpy(ab + 4, from_area_address(address), 4);
  trace_store(make_trace(kTraceRegionStorage, kPointFreeNotFound, kKindError, ab));
}

// Counts the blocks on the free list, not unused pages, so a growth by itself raises the sum.
uint32_t free_region_bytes(const RegionArea* area) {
  const FreeBlock* sentinel = &area->storage_control->sentinel;
  uint32_t sum = 0;
  for (const FreeBlock* f = sentinel->next.get(); f != sentinel; f = f->next.get()) {
    sum += f->length.get();
  }
  return sum;
}

std::string check_region_storage(const RegionArea* area) {
  const StorageControl* scb = area->storage_control.get();
  if (scb == nullptr) return "no storage control block";
  const uint32_t base = area_address(area);
  const uint32_t pages = scb->pages.get();
  const FreeBlock* sentinel = &scb->sentinel;
  // No valid block is shorter than 16 bytes, so this is more blocks than the area could hold.
  // Passing it means that a list runs in a circle.
  const uint32_t limit = pages * kPageSize / 16 + 1;
  struct Span {
    uint32_t start, end;
    const char* what;
  };
  std::vector<Span> spans;
  auto pages_in_use = [&](uint32_t start, uint32_t end) {
    // end is exclusive, hence end - 1: a block that fills page 2 exactly gives 2 for both bounds
    // and doesn't touch page 3.
    for (uint32_t p = (start - base) / kPageSize + 1; p <= (end - 1 - base) / kPageSize + 1; ++p) {
      if (p < 2 || p > pages || scb->page_map[p - 1] != 1) return false;
    }
    return true;
  };
  uint32_t steps = 0;
  const FreeBlock* before = sentinel;
  for (const FreeBlock* f = sentinel->next.get(); f != sentinel; f = f->next.get()) {
    if (++steps > limit) return "free list does not come back to the sentinel";
    const uint32_t at = area_address(f);
    // The address is checked before the block's links and length are read, so a damaged link is
    // reported and not followed.
    if (!inside_area(area, at, 12)) return "free block outside the area: " + std::to_string(at);
    if (f->prev.get() != before) return "backward link does not match at " + std::to_string(at);
    const uint32_t len = f->length.get();
    if (f->type != kTypeFree) return "free block of another type at " + std::to_string(at);
    if (len < 16 || len % 16 != 0 || (at - base) % 16 != 0) {
      return "free block not a multiple of 16 at " + std::to_string(at);
    }
    if (!inside_area(area, at, len) || !pages_in_use(at, at + len)) {
      return "free block outside the pages in use at " + std::to_string(at);
    }
    spans.push_back({at, at + len, "free"});
    before = f;
  }
  if (sentinel->prev.get() != before) return "the sentinel's backward link is not the last block";
  uint32_t taken = 0;
  // Blocks taken through region_get but not put on this chain are not seen here.
  for (const ElementHeader* e = area->scpget_chain.get(); e != nullptr; e = e->link.get()) {
    if (++taken > limit) return "KJ_SCPGET chain does not end";
    const uint32_t at = area_address(e);
    if (!inside_area(area, at, 8)) return "taken block outside the area";
    const uint32_t len = e->length.get();
    if (!inside_area(area, at, len) || !pages_in_use(at, at + len)) {
      return "taken block outside the pages in use at " + std::to_string(at);
    }
    spans.push_back({at, at + len, "taken"});
  }
  // Once sorted by start, comparing neighbours is enough to find an overlap. Blocks that merely
  // touch are fine.
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) {
      return std::string(spans[i - 1].what) + " and " + spans[i].what + " blocks overlap at " +
             std::to_string(spans[i].start);
    }
  }
  return "";
}

// --- Task storage -------------------------------------------------------------------------

void* task_get(GlobalRequestBlock* owner, uint32_t length, uint8_t type) {
  RegionArea* area = process_state().area;
  TaskStorage* b = push_task_storage(owner, length, type);
  if (b == nullptr) {
    // The status goes to the trace alone; the caller just gets null. A length that leaves no room
    // for the header within the largest element is told apart from a lack of memory.
    const uint32_t status = length > kMaxElementLength - sizeof(ElementHeader) ? kStatusBadLength : kStatusNoMemory;
    if (storage_switch(area)) trace(kTraceTaskStorage, kPointTaskGetFailed, kKindError, status, length);
    return nullptr;
  }
  if (storage_switch(area)) trace_block(kTraceTaskStorage, kPointTaskGot, kKindEvent, b->data(), &b->header);
  return b->data();
}

void* task_get(uint32_t length, uint8_t type) {
  return task_get(process_state().requester(), length, type);
}

int task_free(GlobalRequestBlock* owner, void* data) {
  RegionArea* area = process_state().area;
  const bool on = storage_switch(area);
  if (data == nullptr) {
    if (on) trace_text(kTraceTaskStorage, kPointTaskFreeNull, kKindError, "Err-Null");
    return kChainNotFound;
  }
  // link points to the pointer that leads to the current block, so the head and later blocks are
  // unlinked alike. data is compared but not followed, which makes an unknown address end as not
  // found.
  for (TaskStorage** link = &owner->task_storage; *link != nullptr; link = &(*link)->next) {
    TaskStorage* b = *link;
    if (b->data() == data) {
      *link = b->next;
      if (on) trace_block(kTraceTaskStorage, kPointTaskFreed, kKindEvent, data, &b->header);
      std::free(b);
      return kChainOk;
    }
    if (on) trace_block(kTraceTaskStorage, kPointTaskStep, kKindEvent, b->data(), &b->header);
  }
  if (on) {
    // The first entry has room for the low half of the address, the second carries both halves:
    // 0x00007F0012345678 appears as 0x12345678, then as 0x00007F00 and 0x12345678.
    const uint64_t address = reinterpret_cast<uintptr_t>(data);
    uint8_t ab[8] = {'E', 'r', 'r', '-'};
    store_be32(ab + 4, static_cast<uint32_t>(address));
    trace_store(make_trace(kTraceTaskStorage, kPointTaskNotFound, kKindError, ab));
    trace(kTraceTaskStorage, kPointTaskNotFoundHeader, kKindError,
          static_cast<uint32_t>(address >> 32), static_cast<uint32_t>(address));
  }
  return kChainNotFound;
}

int task_free(void* data) { return task_free(process_state().requester(), data); }

void task_free_all(GlobalRequestBlock* owner) {
  while (TaskStorage* b = owner->task_storage) {
    // The head moves on before the block is freed, because its next pointer is gone afterwards.
    // The chain ends up null.
    owner->task_storage = b->next;
    std::free(b);
  }
}

}  // namespace qrv
