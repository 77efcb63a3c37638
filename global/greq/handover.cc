/*
 * Moves requests between processes as elements in global storage, each a header followed by typed,
 * length-prefixed sub-records and an end byte. The sending side packs its terminal block with
 * build, then either pair finds a process for the element or post_to_partner sends it to the one
 * already linked; both queue the element before posting. The receiving side sleeps in
 * wait_for_element, and unpack spreads the element back into its own terminal block and frees it.
 * Elements live in the shared region, while streams, second areas and pending images live in task
 * storage, so data is copied at each crossing.
 */
#include "global/greq/handover.h"

#include <cstring>

#include "global/chain.h"
#include "global/greq/greq.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "global/records/tmp_records.h"
#include "global/trace.h"
#include "platform/ramsem/sem_status.h"
#include "global/records/schedule_request.h"

namespace qrv::greq {
namespace {

// Trace point numbers. The copy and take points are written under kTraceServices, the others under
// kTraceRequest.
inline constexpr uint8_t kPointBuildStream = 0x06;
inline constexpr uint8_t kPointBuildData = 0x07;
inline constexpr uint8_t kPointBuilt = 0x08;
inline constexpr uint8_t kPointUnpack = 0x09;
inline constexpr uint8_t kPointUnpackStream = 0x0A;
inline constexpr uint8_t kPointUnpackData = 0x0B;
inline constexpr uint8_t kPointNoElement = 0x1C;
inline constexpr uint8_t kPointNotHandover = 0x1D;
inline constexpr uint8_t kPointCopy = 0x0E;
inline constexpr uint8_t kPointCopied = 0x1F;
inline constexpr uint8_t kPointTake = 0x11;
inline constexpr uint8_t kPointTaken = 0x12;

// Gates all tracing here, including the records written under kTraceServices.
bool request_switch(const RegionArea* area) { return area->request_trace == 1; }

void trace_label(RegionArea* area, uint8_t point, uint8_t kind, const char* label, uint32_t b) {
  if (!request_switch(area)) return;
  uint8_t ab[8];
  std::memcpy(ab, label, 4);
  store_be32(ab + 4, b);
  trace_store(make_trace(kTraceRequest, point, kind, ab));
}

// Records at most the first eight bytes; shorter data is padded with zeros, so n may be 0.
void trace_bytes(RegionArea* area, uint8_t point, uint8_t kind, const uint8_t* data, uint32_t n) {
  if (!request_switch(area)) return;
  uint8_t ab[8] = {};
  std::memcpy(ab, data, n < 8 ? n : 8);
  trace_store(make_trace(kTraceRequest, point, kind, ab));
}

void trace_blank(RegionArea* area, uint8_t point) {
  if (request_switch(area)) trace_text(kTraceRequest, point, kKindError, "        ");
}

// Writes one type byte, a three-byte big-endian length and the data, and returns the position
// after them. A 5-byte sender record therefore advances p by 9. There is no bounds check: the
// caller must have counted 4 + length for each record.
uint8_t* put_sub(uint8_t* p, uint8_t type, const void* data, uint32_t length) {
  *p++ = type;
  store_be24(p, length);
  p += 3;
  if (length != 0) std::memcpy(p, data, length);
  return p + length;
}

// Adds at the tail, so images keep their order of arrival. The new image's link is cleared first
// because the walk stops only at a null link.
void append_pending(TerminalBlock* tb, void* image) {
  set_pending_next(image, nullptr);
  if (tb->pending_element == nullptr) {
    tb->pending_element = image;
    return;
  }
  void* last = tb->pending_element;
  while (pending_next(last) != nullptr) last = pending_next(last);
  set_pending_next(last, image);
}

}  // namespace

// Sizes the whole element first, then fills it. On a null return (too long, or no region storage)
// the terminal block is untouched and still owns its buffers. Once the element exists, the stream,
// the second area and the pending image are freed as soon as they are copied, while extra_data
// stays with the terminal block.
ElementHeader* build(RegionArea* area, GlobalRequestBlock* rb, uint8_t flag, bool terminal_pickup) {
  TerminalBlock* tb = rb->terminal;
  // A terminal pickup does not send the request stream; it carries the first pending image
  // instead, one per call.
  const bool stream = tb->request_length != 0 && tb->request != nullptr && !terminal_pickup;
  const bool image = flag == kFlagFirst || flag == kFlagLast;
  const bool inbound = tb->extra_length != 0 && tb->extra_data != nullptr;
  const bool second = tb->comm_length != 0 && tb->comm_area != nullptr;
  void* pending = terminal_pickup ? tb->pending_element : nullptr;
  // The bare element: 8 bytes of header, 4 + 5 for the sender record and 1 for the end byte. The
  // sum is 64 bits wide so that large 32-bit lengths cannot wrap past the limit check.
  uint64_t length = 18;
  if (stream) length += 4 + uint64_t{tb->request_length};
  if (image) length += 4 + kTerminalImageSize;
  if (inbound) length += 4 + uint64_t{tb->extra_length};
  if (second) length += 4 + uint64_t{tb->comm_length};
  if (pending != nullptr) length += 4 + kScheduleDataLength;
  if (length > kMaxElementLength) return nullptr;
  ElementHeader* e = region_get(area, static_cast<uint32_t>(length), kTypeHandOver);
  if (e == nullptr) return nullptr;
  e->link.clear();
  uint8_t* p = reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader);
  uint8_t sender[5];
  store_le32(sender, area_address(rb->pcb));
  sender[4] = flag;
  p = put_sub(p, kSubSender, sender, 5);
  if (stream) {
    trace_label(area, kPointBuildStream, kKindEvent, "XFP1", tb->request_length);
    trace_bytes(area, kPointBuildData, kKindData, tb->request, tb->request_length);
    p = put_sub(p, kSubStream, tb->request, tb->request_length);
    task_free(rb, tb->request);
    tb->request = nullptr;
  }
  if (image) p = put_sub(p, kSubImage, tb->image, kTerminalImageSize);
  if (inbound) p = put_sub(p, kSubInbound, tb->extra_data, tb->extra_length);
  if (second) {
    p = put_sub(p, kSubSecond, tb->comm_area, tb->comm_length);
    task_free(rb, tb->comm_area);
    tb->comm_area = nullptr;
    tb->comm_length = 0;
  }
  if (pending != nullptr) {
    // The image's own header is left out; unpack builds a new one on the other side.
    p = put_sub(p, kSubSchedule, static_cast<uint8_t*>(pending) + sizeof(ElementHeader), kScheduleDataLength);
    // The link must be read before the storage that holds it is freed.
    tb->pending_element = pending_next(pending);
    task_free(rb, pending_storage(pending));
  }
  *p = kSubEnd;
  trace_label(area, kPointBuilt, kKindEvent, "XFP1", area_address(e));
  return e;
}

// Looks at the type alone. Of these three, unpack accepts only kTypeHandOver and answers the
// others with response 2.
bool expected_element(const ElementHeader* e) {
  return e->type == kTypeHandOver || e->type == kTypeScheduleReady || e->type == kTypeParticipantCopy;
}

// Relies on build placing the sender record first: 4 bytes of prefix and 4 of address put the flag
// at p[8]. The minimum length of 18 keeps these reads inside the element.
bool is_first_handover(const ElementHeader* e) {
  const auto* p = reinterpret_cast<const uint8_t*>(e) + sizeof(ElementHeader);
  return e->type == kTypeHandOver && e->length.get() >= 18 && p[0] == kSubSender &&
         load_be24(p + 1) == 5 && p[8] == kFlagFirst;
}

// Returns null unless the element starts with a well-formed sender record whose address is nonzero
// and has room for a whole Pcb inside the area.
Pcb* sender_of(RegionArea* area, const ElementHeader* e) {
  const auto* p = reinterpret_cast<const uint8_t*>(e) + sizeof(ElementHeader);
  if (e->type != kTypeHandOver || e->length.get() < 18 || p[0] != kSubSender || load_be24(p + 1) != 5) return nullptr;
  const uint32_t address = load_le32(p + 4);
  return address != 0 && inside_area(area, address, sizeof(Pcb)) ? from_area_address<Pcb>(address) : nullptr;
}

// With a willing candidate, both partner links and the queue entry are in place before the post,
// so the woken process finds them. Otherwise the element waits on the general queue with no
// partner set; unpack can make the link later from the sender record.
void pair(RegionArea* area, Pcb* sender, ElementHeader* element, const char* key4, uint8_t binding) {
  Pcb* c = find_candidate(area, key4, binding);
  if (candidate_takes_work(c)) {
    c->partner.set(sender);
    sender->partner.set(c);
    chain_append<4>(c->elements, element);
    post_process(c);
    return;
  }
  chain_append<4>(area->general_queue, element);
}

// Takes over the element in either case. With no partner left nobody would dequeue it, so it goes
// back to the region.
void post_to_partner(RegionArea* area, Pcb* sender, ElementHeader* element) {
  Pcb* partner = sender->partner.get();
  if (partner == nullptr) {
    region_release(area, element);
    return;
  }
  chain_append<4>(partner->elements, element);
  post_process(partner);
}

ElementHeader* take(RegionArea* area, Pcb* pcb) {
  ElementHeader* e = pcb->elements.get();
  if (e == nullptr) return nullptr;
  // Kept for the trace only, since the link is cleared below.
  const uint32_t old_link = e->link.raw();
  chain_pop_front<4>(pcb->elements);
  e->link.clear();
  if (request_switch(area)) {
    uint8_t ab[8];
    store_be32(ab, area_address(e));
    std::memcpy(ab + 4, e, 4);
    trace_store(make_trace(kTraceServices, kPointTake, kKindEvent, ab));
    trace(kTraceServices, kPointTaken, kKindEvent, pcb->elements.raw(), old_link);
  }
  return e;
}

// Turns a region element into a task-storage image on the pending chain. On false the element is
// unchanged and still belongs to the caller; on true it has been released and must not be used
// again.
bool copy_to_terminal_chain(RegionArea* area, GlobalRequestBlock* rb, ElementHeader* e) {
  if (request_switch(area)) trace(kTraceServices, kPointCopy, kKindEvent, area_address(e), 0);
  const uint32_t length = e->length.get();
  auto* data = static_cast<uint8_t*>(task_get(rb, length + kPendingLinkSize, kTypeElementCopy));
  if (data == nullptr) return false;
  uint8_t* image = data + kPendingLinkSize;
  std::memcpy(image, e, length);
  // The copied link refers to the region chain, which has no meaning for the copy; pending images
  // are linked through the space in front of them.
  store_le32(image + 4, 0);
  if (request_switch(area)) {
    uint8_t ab[8] = {};
    // Each word is traced only if the element reaches that far: bytes 8 to 11 need a length of 12,
    // bytes 20 to 23 a length of 24.
    if (length >= 0x0c) std::memcpy(ab, image + 8, 4);
    if (length >= 0x18) std::memcpy(ab + 4, image + 0x14, 4);
    trace_store(make_trace(kTraceServices, kPointCopied, kKindEvent, ab));
  }
  append_pending(rb->terminal, image);
  region_release(area, e);
  return true;
}

// Returns the next element, or null with rb->response set: 1 when the partner has gone, 12 when
// the region is quiescing, 13 when it has ended. Each wakeup rechecks everything from the top, so
// a post without an element does no harm.
ElementHeader* wait_for_element(RegionArea* area, GlobalRequestBlock* rb) {
  Pcb* pcb = rb->pcb;
  bool terminal_gone = false;  // the last wait ended because the watched terminal's process did
  bool watch = true;           // false once a gone terminal's entry is kept: nothing to watch
  for (;;) {
    const bool busy = rb->state == 2;
    // Tested before the region state, so work already queued is still delivered during shutdown.
    if (pcb->elements) return take(area, pcb);
    // Quiescing ends only an idle wait; a request in state 2 may go on until its partner answers
    // or leaves, or the region ends.
    if (area->region_state == kStateEnded || (area->region_state == kStateQuiescing && !busy)) break;
    Pcb* terminal = nullptr;
    if (busy && rb->requester_class == kClassTaskProcess) {
      terminal = pcb->partner.get();
      if (terminal != nullptr && terminal_gone) {
        // If the terminal was retired, start over, because queue and partner may have changed. If
        // its entry is kept, later waits in this call no longer watch it.
        if (retire_dead_terminal(area, terminal)) continue;
        watch = false;
      }
      // Only a terminal's process is watched; for other partners the wait relies on the post
      // alone.
      if (terminal != nullptr && terminal->header.type != kTypeTerminalPcb) terminal = nullptr;
    }
    if (busy && !pcb->partner) {
      // The partner went away (its process retired).
      rb->response = 1;
      rb->state = 1;
      return nullptr;
    }
    terminal_gone = wait_on_semaphore(&pcb->wait_sem, watch ? terminal : nullptr) == kSemTimeout;
  }
  rb->response = area->region_state == kStateQuiescing ? 12 : 13;
  trace_blank(area, kPointNoElement);
  return nullptr;
}

// Works in two passes so that a storage shortage leaves the terminal block as it was: the first
// checks the records and gets every buffer, the second copies and hands the buffers to the
// terminal block. The element is consumed except on response 23.
void unpack(RegionArea* area, GlobalRequestBlock* rb, ElementHeader* e, bool serving_request3) {
  if (request_switch(area)) {
    uint8_t ab[8] = {'X', 'F', 'P', '4'};
    std::memcpy(ab + 4, e, 4);  // the element's header
    trace_store(make_trace(kTraceRequest, kPointUnpack, kKindEvent, ab));
  }
  if (e->type != kTypeHandOver) {
    trace_blank(area, kPointNotHandover);
    region_release(area, e);
    rb->response = 2;
    return;
  }
  TerminalBlock* tb = rb->terminal;
  const uint8_t* const start = reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader);
  const uint8_t* const end = reinterpret_cast<uint8_t*>(e) + e->length.get();
  // First pass: the sub-records within the element, and all the task storage they need.
  struct Need {
    uint8_t type;
    const uint8_t* data;
    uint32_t length;
    void* buffer;
  } needs[16];
  int count = 0;
  bool missing = false;
  for (const uint8_t* p = start; p < end && *p != kSubEnd && count < 16;) {
    if (end - p < 4) break;
    const uint8_t type = p[0];
    const uint32_t length = load_be24(p + 1);
    // Compares with what is left after the prefix: with 10 bytes remaining, a length of 6 fits and
    // 7 ends the walk. Records gathered before a bad one are still used.
    if (length > static_cast<uint32_t>(end - p - 4)) break;
    if (type < kSubSender || type > kSubSchedule) break;
    Need n{type, p + 4, length, nullptr};
    if (type == kSubStream && length != 0) n.buffer = task_get(rb, length, kTypeDataStream);
    if (type == kSubSecond && length != 0) n.buffer = task_get(rb, length, 0xD7);
    if (type == kSubSchedule) n.buffer = task_get(rb, kScheduleRequestLength + kPendingLinkSize, kTypeScheduleCopy);
    if ((type == kSubStream || type == kSubSecond) && length != 0 && n.buffer == nullptr) missing = true;
    if (type == kSubSchedule && n.buffer == nullptr) missing = true;
    needs[count++] = n;
    p += 4 + length;
  }
  if (missing) {
    for (int i = 0; i < count; ++i) {
      if (needs[i].buffer != nullptr) task_free(rb, needs[i].buffer);
    }
    // Back at the front of the queue, so the next take returns this same element and the unpack
    // can be repeated.
    chain_push_front<4>(rb->pcb->elements, e);
    rb->response = 23;
    return;
  }
  // Lengths start at zero so that a record absent from this element reads as empty, not as left
  // over from the previous one.
  tb->comm_length = 0;
  tb->request_length = 0;
  tb->extra_length = 0;
  for (int i = 0; i < count; ++i) {
    const Need& n = needs[i];
    switch (n.type) {
      case kSubSender: {
        if (n.length < 5) break;
        Pcb* sender = from_area_address<Pcb>(load_le32(n.data));
        const uint8_t flag = n.data[4];
        // The partner link is made here only when serving_request3 is set and the address lies
        // within the area; the state below follows the flag either way.
        if (serving_request3 && sender != nullptr && inside_area(area, area_address(sender), sizeof(Pcb))) {
          sender->partner.set(rb->pcb);
          rb->pcb->partner.set(sender);
        }
        rb->state = flag == kFlagLast ? 1 : 2;
        break;
      }
      case kSubImage:
        std::memcpy(tb->image, n.data, n.length < kTerminalImageSize ? n.length : kTerminalImageSize);
        break;
      case kSubStream:
        tb->request_length = n.length;
        tb->request = static_cast<uint8_t*>(n.buffer);
        if (n.length != 0) std::memcpy(n.buffer, n.data, n.length);
        trace_label(area, kPointUnpackStream, kKindEvent, "XFP4", n.length);
        trace_bytes(area, kPointUnpackData, kKindData, n.data, n.length);
        break;
      case kSubInbound: {
        if (tb->extra_data == nullptr) break;
        // extra_data is the receiver's own buffer, so the data is cut to its capacity: 250 bytes
        // into a capacity of 100 store 100, and extra_length reports 100.
        const uint32_t copied = n.length < tb->extra_capacity ? n.length : tb->extra_capacity;
        std::memcpy(tb->extra_data, n.data, copied);
        tb->extra_length = static_cast<uint16_t>(copied);
        break;
      }
      case kSubSecond:
        tb->comm_length = n.length;
        tb->comm_area = n.buffer;
        if (n.length != 0) std::memcpy(n.buffer, n.data, n.length);
        break;
      case kSubSchedule: {
        uint8_t* image = static_cast<uint8_t*>(n.buffer) + kPendingLinkSize;
        std::memset(image, 0, kScheduleRequestLength);
        image[0] = kTypeScheduleReady;
        store_be24(image + 1, kScheduleRequestLength);
        std::memcpy(image + sizeof(ElementHeader), n.data, n.length < kScheduleDataLength ? n.length : kScheduleDataLength);
        // Goes to the head of the pending chain, ahead of images that append_pending put at the
        // tail.
        set_pending_next(image, tb->pending_element);
        tb->pending_element = image;
        break;
      }
      default: break;
    }
  }
  region_release(area, e);
}

// Unlinks each image before freeing it, so the chain head never points at freed storage. A request
// without a terminal block is accepted.
void free_terminal_chain(GlobalRequestBlock* rb) {
  TerminalBlock* tb = rb->terminal;
  if (tb == nullptr) return;
  while (void* image = tb->pending_element) {
    tb->pending_element = pending_next(image);
    task_free(rb, pending_storage(image));
  }
}

}  // namespace qrv::greq
