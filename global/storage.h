// Region storage (blocks of the region shared area, handed out in multiples of 16 bytes from
// pages of 4096, first fit from a doubly linked free list) and task storage (process memory
// chained to a global request block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "global/records/anchor.h"
#include "global/chain.h"
#include "global/records/region_area.h"

namespace qrv {

inline constexpr uint32_t kMaxElementLength = 0xFFFFFF;  // the header's 24-bit length

// --- Region storage: the caller holds the global lock --------------------------------------

// The length a request of `length` bytes takes: 0 to 16 give 16, longer ones are rounded up
// to a multiple of 16. False when rounding overflows 32 bits.
bool round_region_length(uint32_t length, uint32_t* rounded);

// Takes a block of `length` bytes (header included) of type `type`, first fit, growing the
// storage by whole pages when no free block is long enough. Null when there is no storage,
// or the length is above the area's size or 0xFFFFFF: nothing is changed then. The block's
// link is 0; the rest of it is left as it was.
ElementHeader* region_get(RegionArea* area, uint32_t length, uint8_t type);

// Gives a block (off every chain) back and merges it with the free blocks that end where it
// starts and start where it ends.
void region_release(RegionArea* area, ElementHeader* block);

// The not-found entry of a release with chain search (X'84'/0A): the address, and its
// header's first 4 bytes only when the address lies inside the area.
void trace_release_not_found(RegionArea* area, uint32_t address);

// Unlinks `block` from the chain at `head` and releases it: kChainOk, or kChainNotFound
// (traced) when it is not on the chain.
template <std::size_t kLink, typename T>
int region_release_from_chain(RegionArea* area, Ptr32<T>& head, T* block) {
  if (chain_unlink<kLink>(head, block) != kChainOk) {
    trace_release_not_found(area, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)));
    return kChainNotFound;
  }
  region_release(area, reinterpret_cast<ElementHeader*>(block));
  return kChainOk;
}

// Sets up an empty free list (the builder).
void init_free_list(StorageControl* scb);

// Consistency of the region storage, for tests and checks: free blocks of type X'F1' with
// lengths of multiples of 16, inside pages in use from page 2, not overlapping one another
// nor the blocks on the KJ_SCPGET chain, the free list closed both ways. Empty when sound,
// else what is wrong.
std::string check_region_storage(const RegionArea* area);

// Bytes in free blocks.
uint32_t free_region_bytes(const RegionArea* area);

// --- Task storage ---------------------------------------------------------------------------

// A block of task storage. The native chain link lies hidden in front of the visible 8-byte
// header (type; length + 8, 24-bit BE; a link field that stays 0); callers use the data
// behind the header and the routines below, never the link.
struct TaskStorage {
  TaskStorage* next;
  ElementHeader header;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(TaskStorage) == 16);

// The header in front of a task-storage address.
inline ElementHeader* task_header(void* data) {
  return reinterpret_cast<ElementHeader*>(static_cast<uint8_t*>(data) - sizeof(ElementHeader));
}

// The block itself, untraced, for a process that keeps task storage without these services
// (the QKN gateway): `length` data bytes of `type` from the process's memory, pushed at the
// front of `owner`'s chain; null when length + 8 is above 0xFFFFFF or there is no memory.
inline TaskStorage* push_task_storage(GlobalRequestBlock* owner, uint32_t length, uint8_t type) {
  if (length > kMaxElementLength - sizeof(ElementHeader)) return nullptr;
  auto* b = static_cast<TaskStorage*>(std::malloc(sizeof(TaskStorage) + length));
  if (b == nullptr) return nullptr;
  std::memset(&b->header, 0, sizeof b->header);
  b->header.type = type;
  b->header.length.set(length + sizeof(ElementHeader));
  b->next = owner->task_storage;
  owner->task_storage = b;
  return b;
}

// Takes `length` bytes of process memory for `owner` (pushed at the front of its chain,
// +0x0c) and returns the address behind the header, or null when refused (length + 8 above
// 0xFFFFFF, or no memory), traced with the storage switch on.
void* task_get(GlobalRequestBlock* owner, uint32_t length, uint8_t type);
// For the process's requester: its current request block or the placeholder.
void* task_get(uint32_t length, uint8_t type);

// Frees the block whose data address is `data` from `owner`'s chain: kChainOk, or
// kChainNotFound for null ("Err-Null") or an address not on the chain (traced with the
// address; nothing before it is read).
int task_free(GlobalRequestBlock* owner, void* data);
int task_free(void* data);

// Calls f(TaskStorage*) for each block of `owner`'s chain, newest first; f may free the
// block it is given.
template <typename F>
void task_for_each(GlobalRequestBlock* owner, F f) {
  for (TaskStorage* b = owner->task_storage; b != nullptr;) {
    TaskStorage* next = b->next;
    f(b);
    b = next;
  }
}

// Frees every block of `owner`'s chain.
void task_free_all(GlobalRequestBlock* owner);

}  // namespace qrv
