// Chains of the region shared area, walked through their link anchor.
//
// A chain links its blocks through a 4-byte pointer at a fixed offset of the block (kLink:
// +4 for most chains, +0x14, +0x18, +0x1c, +0x20 for the second indexes). The address of
// the head field minus kLink is treated as a pseudo-block whose link field is the head, so
// inserting at the front, appending and unlinking treat the head like any link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/records/region_area.h"

namespace qrv {

inline constexpr int kChainOk = 0;
inline constexpr int kChainNotFound = 3;

namespace chain_detail {

inline uint32_t link(uintptr_t block, std::size_t offset) {
  return load_le32(reinterpret_cast<const uint8_t*>(block + offset));
}
inline void set_link(uintptr_t block, std::size_t offset, uint32_t next) {
  store_le32(reinterpret_cast<uint8_t*>(block + offset), next);
}
template <typename T>
uintptr_t pseudo(const Ptr32<T>& head, std::size_t offset) {
  return reinterpret_cast<uintptr_t>(&head) - offset;
}

}  // namespace chain_detail

// The block after `block` on the chain linked at kLink (null at the end).
template <std::size_t kLink, typename T>
T* chain_next(const T* block) {
  return from_area_address<T>(chain_detail::link(reinterpret_cast<uintptr_t>(block), kLink));
}

// Calls f(block) for each block from the first; f returns true to stop there, and that
// block is returned (null when the walk reached the end).
template <std::size_t kLink, typename T, typename F>
T* chain_find(const Ptr32<T>& head, F f) {
  for (T* b = head.get(); b != nullptr; b = chain_next<kLink>(b)) {
    if (f(b)) return b;
  }
  return nullptr;
}

// The last block (null for an empty chain).
template <std::size_t kLink, typename T>
T* chain_last(const Ptr32<T>& head) {
  T* last = nullptr;
  for (T* b = head.get(); b != nullptr; b = chain_next<kLink>(b)) last = b;
  return last;
}

// Whether `block` is on the chain.
template <std::size_t kLink, typename T>
bool chain_contains(const Ptr32<T>& head, const T* block) {
  return chain_find<kLink>(head, [block](T* b) { return b == block; }) != nullptr;
}

template <std::size_t kLink, typename T>
void chain_push_front(Ptr32<T>& head, T* block) {
  chain_detail::set_link(reinterpret_cast<uintptr_t>(block), kLink, head.raw());
  head.set(block);
}

// Links `block` behind the last block; its own link becomes 0.
template <std::size_t kLink, typename T>
void chain_append(Ptr32<T>& head, T* block) {
  uintptr_t pred = chain_detail::pseudo(head, kLink);
  for (uint32_t next = chain_detail::link(pred, kLink); next != 0;
       next = chain_detail::link(pred, kLink)) {
    pred = next;
  }
  chain_detail::set_link(reinterpret_cast<uintptr_t>(block), kLink, 0);
  chain_detail::set_link(pred, kLink, area_address(block));
}

// Unlinks `block` from the chain: kChainOk, or kChainNotFound when it is not on it (the
// block is then not touched: only the chain's own links are read).
template <std::size_t kLink, typename T>
int chain_unlink(Ptr32<T>& head, const T* block) {
  const uintptr_t target = reinterpret_cast<uintptr_t>(block);  // any address: compared only
  uintptr_t pred = chain_detail::pseudo(head, kLink);
  for (uint32_t cur = chain_detail::link(pred, kLink); cur != 0;
       cur = chain_detail::link(pred, kLink)) {
    if (cur == target) {
      chain_detail::set_link(pred, kLink, chain_detail::link(cur, kLink));
      return kChainOk;
    }
    pred = cur;
  }
  return kChainNotFound;
}

// Takes the first block off the chain (null when empty).
template <std::size_t kLink, typename T>
T* chain_pop_front(Ptr32<T>& head) {
  T* first = head.get();
  if (first != nullptr) head.set_raw(chain_detail::link(reinterpret_cast<uintptr_t>(first), kLink));
  return first;
}

}  // namespace qrv
