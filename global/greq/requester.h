// Test support: a requester of this process (global request block, terminal block, anchor)
// working on a fixture region, in the fixture's process or a forked child.
#pragma once

#include <cstring>
#include <vector>

#include "global/records/anchor.h"
#include "global/greq/greq.h"
#include "global/chain.h"
#include "global/greq/handover.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "global/records/terminal_block.h"

namespace qrv::testing {

struct Requester {
  GlobalRequestBlock rb{};
  TerminalBlock tb{};
  Requester() { rb.terminal = &tb; }
  uint8_t call(uint8_t request, uint8_t subcode = 0) {
    rb.request = request;
    rb.subcode = subcode;
    greq_service(&rb);
    return rb.response;
  }
  // Puts `n` bytes as the outbound stream (task storage of this requester).
  void stream(const void* bytes, uint32_t n) {
    tb.request = static_cast<uint8_t*>(task_get(&rb, n, kTypeDataStream));
    std::memcpy(tb.request, bytes, n);
    tb.request_length = n;
  }
};

// A forked child starts its own service state on the inherited mapping.
inline void begin_child(GlobalRequestAnchor* anchor) {
  ProcessState& st = process_state();
  RegionArea* area = st.area;
  static GlobalRequestAnchor child_anchor;
  child_anchor = *anchor;
  child_anchor.blocks = nullptr;
  begin_process_state(area, &child_anchor, platform_os_calls());
}

// In a forked child: connects as a requester of its own, sends the participant `element`
// (KJ_TMP function 14, operation X'0F'; its header, component and answer flag set by the
// caller), waits there for every answer it asked for, disconnects. The child's exit code:
// 0, 10 when it could not connect, 20 + the send's result, and with `answers_zero` 40 + the
// collected answer when that is not 0.
inline int send_participant_from_child(GlobalRequestAnchor* anchor, uint8_t* element,
                                       bool answers_zero = false) {
  begin_child(anchor);
  Requester r;
  if (r.call(1) != 0) return 10;
  TmpRequest req{};
  req.function = kTmpParticipants;
  req.operation = kOpPartSend;
  req.entry = element;
  tmp_service(&req);
  r.call(2);
  if (req.result != 0) return 20 + req.result;
  return answers_zero && req.key_class != 0 ? 40 + req.key_class : 0;
}

// Frees the copies on the requester's terminal block chain.
inline void free_terminal_copies(GlobalRequestBlock* rb) { greq::free_terminal_chain(rb); }

// Response 2 of KJ_GREQ: refused.
inline constexpr uint8_t kRespInvalidForTest = 2;

// Installs a partner connection (state 3) with `sessions` sessions; null when refused.
inline ConnectionEntry* install_connection(const char* id4, const char* name8, const char* alias8,
                                           uint8_t sessions, uint8_t binding = 0) {
  uint8_t image[kConnectionEntryLength] = {};
  auto* c = reinterpret_cast<TerminalEntry*>(image);
  std::memcpy(c->id, id4, 4);
  std::memcpy(c->netname, name8, 8);
  std::memcpy(c->alias, alias8, 8);
  c->state = kTermStateConnection;
  c->binding = binding;
  reinterpret_cast<ConnectionEntry*>(image)->session_count = sessions;
  TmpRequest add{};
  add.function = kTmpTerminals;
  add.operation = kOpAdd;
  add.entry = image;
  tmp_service(&add);
  return add.result == kTmpDone ? static_cast<ConnectionEntry*>(add.entry) : nullptr;
}

// Puts a fresh fixture region in the running state and grows its storage once, so that a
// scenario does not change the free total by growing; returns the free bytes then.
inline uint32_t settle_region(RegionArea* area) {
  area->region_state = kStateRunning;
  lock_area();
  region_release(area, region_get(area, 64 * 1024, 0x11));
  unlock_area();
  return free_region_bytes(area);
}

// The processes waiting in line for the enqueued resource `name` (`length` bytes).
inline size_t enqueue_waiters(RegionArea* area, const void* name, uint32_t length) {
  size_t n = 0;
  lock_area();
  for (const Ptr32<ElementHeader>& bucket : area->enqueue_table->buckets) {
    for (ElementHeader* e = bucket.get(); e != nullptr; e = e->link.get()) {
      auto* o = reinterpret_cast<EnqueueOwner*>(e);
      if (o->name_length != length || std::memcmp(o->name, name, length) != 0) continue;
      for (EnqueueWaiter* w = o->waiters.get(); w != nullptr; w = chain_next<4>(w)) ++n;
    }
  }
  unlock_area();
  return n;
}

// Request 15 of a gateway requester: a routed message for session `number` (kind, the name
// field, length byte first, and the record), as the gateway hands it over.
inline uint8_t route_message(Requester& gateway, uint8_t number, uint8_t kind, const std::vector<uint8_t>& name,
                             const std::vector<uint8_t>& record, int length_delta = 0) {
  std::vector<uint8_t> e(8 + 4 + name.size() + record.size());
  store_be24(e.data() + 1, static_cast<uint32_t>(e.size()));
  store_be16(e.data() + 8, static_cast<uint16_t>(4 + name.size() + record.size() + length_delta));
  e[10] = kind;
  e[11] = number;
  std::memcpy(e.data() + 12, name.data(), name.size());
  std::memcpy(e.data() + 12 + name.size(), record.data(), record.size());
  gateway.rb.target_kind = number;
  gateway.rb.operand.data = e.data() + 8;
  return gateway.call(15);
}

// The session of `c` at `index` in its chain.
inline SessionEntry* session_at(ConnectionEntry* c, int index) {
  SessionEntry* s = c->base.sessions.get();
  while (index-- > 0) s = s->next.get();
  return s;
}

}  // namespace qrv::testing
