// Work hand-over between processes: the hand-over element that carries a terminal request
// and the state of a terminal, the pairing with a task process, the element chains and the
// waits. Everything runs under the global lock inside KJ_GREQ; only the waits give it back.
#pragma once

#include <cstdint>

#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/records/terminal_block.h"

namespace qrv::greq {

inline constexpr uint8_t kFlagFirst = 1;
inline constexpr uint8_t kFlagReply = 0;
inline constexpr uint8_t kFlagLast = 0xFF;

inline constexpr uint8_t kSubSender = 1;
inline constexpr uint8_t kSubImage = 2;
inline constexpr uint8_t kSubInbound = 3;
inline constexpr uint8_t kSubSecond = 4;
inline constexpr uint8_t kSubStream = 5;
inline constexpr uint8_t kSubSchedule = 6;
inline constexpr uint8_t kSubEnd = 0xFF;
inline constexpr uint32_t kScheduleDataLength = 38;

// Builds a hand-over element from the requester's terminal block; null when region storage
// is missing (nothing is given back then). `terminal_pickup` marks requests 3 and 12 of the
// terminal side (no data stream; a pending schedule element travels in sub-record 6).
ElementHeader* build(RegionArea* area, GlobalRequestBlock* rb, uint8_t flag, bool terminal_pickup);

// Hand-over, schedule and participant elements; any other element on a chain is traced and
// given back by unpack.
bool expected_element(const ElementHeader* e);

// The first hand-over of a conversation whose first sub-record carries flag 1.
bool is_first_handover(const ElementHeader* e);

// The block a hand-over element names as its sender (sub-record 1), when it lies within the
// area; else null.
Pcb* sender_of(RegionArea* area, const ElementHeader* e);

// Pairs the sender with a task process (cross-linked, posted) or queues the element on the
// general work queue.
void pair(RegionArea* area, Pcb* sender, ElementHeader* element, const char* key4, uint8_t binding);

// Posts the element to the sender's partner; a partner that is gone discards it.
void post_to_partner(RegionArea* area, Pcb* sender, ElementHeader* element);

// Takes the first element of the chain (traced).
ElementHeader* take(RegionArea* area, Pcb* pcb);

// Copies an element to the terminal block chain (X'D8') and gives the region element back.
// False when task storage is missing (the element stays with the caller).
bool copy_to_terminal_chain(RegionArea* area, GlobalRequestBlock* rb, ElementHeader* e);

// Waits for an element on the requester's chain; returns it (taken) or null with the
// response set (12, 13; 1 for a busy requester whose partner went away). A task process in
// a conversation also watches its terminal's process: when that ended without leaving the
// region, the terminal is retired (retire_dead_terminal) and the partner is gone.
ElementHeader* wait_for_element(RegionArea* area, GlobalRequestBlock* rb);

// Unpacks a hand-over element into the requester's terminal block and gives it back.
// `serving_request3`: a task process serving request 3 cross-links with the sender.
void unpack(RegionArea* area, GlobalRequestBlock* rb, ElementHeader* e, bool serving_request3);

// Frees the terminal block chain's copies.
void free_terminal_chain(GlobalRequestBlock* rb);

}  // namespace qrv::greq
