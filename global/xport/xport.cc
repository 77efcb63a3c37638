/*
 * Carries messages between a session and its connection through elements in region storage.
 * xport_service takes the global lock, checks the session and runs the requested function. A send
 * builds an element, appends it to the connection's chain and posts the process there; a receive
 * waits for an element on the session's own chain, copies it out and frees it. The outcome goes
 * into xport_rc, while the return value tells only of a missing attachment or a lock or unlock
 * code.
 */
#include "global/xport/xport.h"

#include <cstring>

#include "global/chain.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/services.h"
#include "global/storage.h"
#include "global/tmp/liveness.h"
#include "global/records/tmp_records.h"
#include "global/trace.h"

namespace qrv {
namespace {

inline constexpr uint8_t kPointEntry = 0x21;
inline constexpr uint8_t kPointExit = 0x22;
inline constexpr uint8_t kPointTaken = 0x23;
inline constexpr uint8_t kPointName = 0x25;
inline constexpr uint32_t kMessageMax = 65535;
inline constexpr uint32_t kMessageHeader = 0x0c;  // header, length, kind, session number

// The element is on the chain before the post, so the process that wakes can find it. From here on
// the sender no longer owns it.
void deliver(ConnectionEntry* c, ElementHeader* e) {
  chain_append<4>(c->base.elements, e);
  post_process(c->base.pcb());
}

// The first byte of the name field is a length that counts itself, so 0 is refused. With a name of
// 5 and data of 20, the element takes 37 bytes: the name starts at offset 12, the data at 17, and
// the length field holds 29.
uint8_t send_data(RegionArea* area, SessionEntry* s, ConversationBlock* b) {
  const uint32_t data = b->xport_length;
  if (data < 4 || b->name_field == nullptr || b->name_field[0] == 0 || b->xport_data == nullptr) return kXportTooLong;
  const uint32_t name = b->name_field[0];
  // Added in 64 bits, because a data length near the 32-bit limit would wrap to a small sum and
  // pass. The limit also keeps the total within the 16-bit length field.
  if (uint64_t{name} + data + 4 > kMessageMax) return kXportTooLong;
  ConnectionEntry* c = s->connection.get();
  if (c == nullptr) return kXportEnded;
  ElementHeader* e = region_get(area, data + name + 12, kTypeHandOver);
  if (e == nullptr) return kXportNoStorage;
  e->link.clear();
  auto* m = reinterpret_cast<uint8_t*>(e);
  store_be16(m + 8, static_cast<uint16_t>(data + name + 4));
  m[0x0a] = b->xport_kind;
  m[0x0b] = s->number;
  std::memcpy(m + kMessageHeader, b->name_field, name);
  std::memcpy(m + kMessageHeader + name, b->xport_data, data);
  deliver(c, e);
  return kXportDone;
}

uint8_t send_control(RegionArea* area, SessionEntry* s, ConversationBlock* b) {
  ConnectionEntry* c = s->connection.get();
  if (c == nullptr) return kXportEnded;
  ElementHeader* e = region_get(area, 32, kTypeHandOver);
  if (e == nullptr) return kXportNoStorage;
  e->link.clear();
  auto* m = reinterpret_cast<uint8_t*>(e);
  std::memset(m + 8, 0, 24);
  // 9 is the 4 bytes from the length field to the session number plus the 5 control bytes; the
  // rest of the 24 cleared bytes stays zero.
  store_be16(m + 8, 9);
  m[0x0a] = b->xport_kind;
  m[0x0b] = s->number;
  static const uint8_t kControl[5] = {0x01, 0x00, 0x04, 0x12, 0xF1};
  std::memcpy(m + kMessageHeader, kControl, sizeof kControl);
  deliver(c, e);
  return kXportDone;
}

uint8_t receive(RegionArea* area, SessionEntry* s, ConversationBlock* b) {
  Pcb* own = process_state().requester()->pcb;
  // A message already on the chain is taken even when the region is going down or the partner has
  // ended, since those checks run only while the chain is empty. They are repeated after each
  // slice, because other processes can change the answers during the wait.
  while (!s->messages) {
    if (region_going_down(area->region_state)) return kXportEnded;
    ConnectionEntry* c = s->connection.get();
    if (c == nullptr || !pcb_owner_runs(c->base.pcb()) || own == nullptr) return kXportEnded;
    wait_slice(&own->wait_sem);
  }
  ElementHeader* e = chain_pop_front<4>(s->messages);
  const auto* m = reinterpret_cast<const uint8_t*>(e);
  // Traced before the link is cleared, so the entry still shows its old value. The second entry
  // holds up to 8 bytes from the name onward, padded with zeros.
  if (area->request_trace == 1) {
    trace(kTraceRequest, kPointTaken, kKindEvent, e->link.raw(), area_address(e));
    uint8_t ab[8] = {};
    const uint32_t have = e->length.get() > kMessageHeader ? e->length.get() - kMessageHeader : 0;
    std::memcpy(ab, m + kMessageHeader, have < 8 ? have : 8);
    trace_store(make_trace(kTraceRequest, kPointName, kKindEvent, ab));
  }
  e->link.clear();
  const uint32_t bytes = e->length.get();
  const uint32_t message = load_be16(m + 8);
  const uint32_t name = m[kMessageHeader];
  uint8_t rc;
  // The first test keeps the message inside its element, whose length includes the 8-byte header.
  // The second keeps the subtraction below from wrapping: length 29 with name 5 carries 20 bytes,
  // but length 8 with name 5 is refused.
  if (message > bytes - 8 || name + 4 > message) {
    rc = kXportTooLong;
  } else {
    const uint32_t carried = message - name - 4;
    if (carried > b->receive_length || b->xport_data == nullptr) {
      rc = kXportTooLong;
    } else {
      std::memcpy(b->xport_data, m + kMessageHeader + name, carried);
      // xport_length is the input of a send and the output of a receive, so a caller that sends
      // again must set it anew. The room in the buffer comes from receive_length.
      b->xport_length = carried;
      b->xport_kind = m[0x0a];
      switch (b->xport_kind) {
        case 1:
        case 2: rc = kXportKind12; break;
        case 3: rc = kXportKind3; break;
        case 4: rc = kXportKind4; break;
        default: rc = kXportDone; break;
      }
      b->xport_received = 3;
      b->xport_status = 1;
    }
  }
  // The element has left the chain by now, so it is freed on the refused paths too, and a refused
  // message cannot be received again.
  region_release(area, e);
  return rc;
}

// Leaves the message on the chain for a later receive. The name is copied with its length byte, so
// the caller's field needs room for up to 255 bytes.
uint8_t look(SessionEntry* s, ConversationBlock* b) {
  ElementHeader* e = s->messages.get();
  if (e == nullptr) return kXportNothing;
  const auto* m = reinterpret_cast<const uint8_t*>(e);
  const uint32_t name = m[kMessageHeader];
  if (b->name_field != nullptr && kMessageHeader + name <= e->length.get()) {
    std::memcpy(b->name_field, m + kMessageHeader, name);
  }
  return kXportDone;
}

}  // namespace

int32_t xport_service(ConversationBlock* b) {
  ProcessState& st = process_state();
  if (!st.attached()) {
    b->xport_rc = kXportEnded;
    return static_cast<int32_t>(kNotAttached);
  }
  uint32_t rc = lock_area();
  if (rc != 0) return static_cast<int32_t>(rc);
  RegionArea* area = st.area;
  SessionEntry* s = b->session;
  // Eight bytes are copied, starting at the function code. Both this trace and the exit trace run
  // under the lock taken above, so their kinds carry no X'80'.
  if (area->request_trace == 1) trace_store(make_trace(kTraceRequest, kPointEntry, kKindEntry, &b->xport_function));
  b->xport_rc = kXportDone;
  // The order matters: the state is read only after the address is known to lie inside the area
  // with room for a whole entry.
  if (s == nullptr || !inside_area(area, area_address(s), kSessionEntryLength) || s->state != kTermStateSession) {
    b->xport_rc = kXportEnded;
  } else {
    switch (b->xport_function) {
      case kXportSendData: b->xport_rc = send_data(area, s, b); break;
      case kXportSendControl: b->xport_rc = send_control(area, s, b); break;
      case kXportReceive: b->xport_rc = receive(area, s, b); break;
      case kXportLook: b->xport_rc = look(s, b); break;
      case kXportSendReceive:
        b->xport_rc = send_data(area, s, b);
        // Waits for an answer only if the send succeeded; otherwise the send's own code stays in
        // xport_rc.
        if (b->xport_rc == kXportDone) b->xport_rc = receive(area, s, b);
        break;
      default: break;
    }
  }
  if (area->request_trace == 1) trace_store(make_trace(kTraceRequest, kPointExit, kKindExit, &b->xport_rc));
  return static_cast<int32_t>(unlock_area());
}

}  // namespace qrv
