// The verbs on the verb control block, one process's conversations and programs.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/appc/appc.h"
#include "platform/appc/appc_handover.h"

namespace qrv::appc {
namespace {

// Low byte first: C8 00 is 200.
uint16_t get16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void* pointer(const uint8_t* vcb) {
  void* p;
  // Copied bytewise, since the block need not be aligned for a pointer.
  std::memcpy(&p, vcb + kVcbPointer, sizeof p);
  return p;
}

// One conversation as this side sees it. `sending` says who may send; `pending` holds the latest
// record back until its status is known; `rest` keeps what a receive buffer was too small for, and
// its indicator is reported only when the last byte has been taken.
struct Conversation {
  std::unique_ptr<Link> link;
  uint64_t tp = 0;
  bool sending = false;        // this side holds the turn
  bool has_pending = false;    // a record sent and not yet on the wire
  std::string pending;
  std::string rest;            // the part of a received record not yet taken
  bool rest_turn = false;      // the status that came with `rest`
  Indicator rest_indicator = Indicator::kNone;
};

// Everything the verbs share, guarded by `lock`, which verb() takes. Both ids count up from 1, so
// a block with zero ids does not name a fresh program or conversation.
struct Programs {
  std::mutex lock;
  uint64_t next_tp = 1;
  uint32_t next_conversation = 1;
  std::map<uint64_t, std::string> tps;  // program id -> local LU alias
  std::map<uint32_t, Conversation> conversations;
};

Programs& programs() {
  // Never deleted, so the maps remain usable by threads that still run while the process exits.
  static Programs* p = new Programs;
  return *p;
}

int32_t answer(uint8_t* vcb, uint16_t primary, uint32_t secondary = 0) {
  vcb[4] = static_cast<uint8_t>(primary >> 8);
  vcb[5] = static_cast<uint8_t>(primary);
  put32(vcb + 6, secondary);
  return primary;
}

uint64_t tp_id(const uint8_t* field) {
  uint64_t v;
  std::memcpy(&v, field, 8);
  return v;
}

// The conversation id at +18 and the program id at +10 must both match, so one program cannot use
// another's conversation by its number. The pointer is valid until drop() erases the entry.
Conversation* find(Programs& ps, const uint8_t* vcb) {
  uint32_t id;
  std::memcpy(&id, vcb + 18, 4);
  auto it = ps.conversations.find(id);
  if (it == ps.conversations.end() || it->second.tp != tp_id(vcb + 10)) return nullptr;
  return &it->second;
}

// Destroys the conversation together with its link; a pointer from find() must not be used
// afterwards.
void drop(Programs& ps, const uint8_t* vcb) {
  uint32_t id;
  std::memcpy(&id, vcb + 18, 4);
  ps.conversations.erase(id);
}

// Puts the record held back on the wire with `indicator`.
bool flush(Conversation* c, Indicator indicator) {
  // Without a held record an empty one is sent, because the indicator still has to reach the
  // partner: a bare turn is the two bytes 03 01.
  std::string record = c->has_pending ? c->pending : std::string();
  c->has_pending = false;
  c->pending.clear();
  return c->link->send(encode_data(indicator, record.data(), record.size()));
}

int32_t tp_started(uint8_t* vcb) {
  Programs& ps = programs();
  uint64_t id = ps.next_tp++;
  // A blank name is kept as an empty string, for which ALLOCATE uses LOCALLU.
  ps.tps[id] = trim_name(vcb + 10, 8);
  std::memcpy(vcb + 18, &id, 8);
  return answer(vcb, kOk);
}

int32_t allocate(uint8_t* vcb) {
  Programs& ps = programs();
  auto tp = ps.tps.find(tp_id(vcb + 10));
  if (tp == ps.tps.end()) return answer(vcb, kParameterCheck);
  std::string why;
  Config cfg;
  std::map<std::string, std::string> keys;
  // Read again for every ALLOCATE, so a change to the files takes effect without a restart.
  if (!load_config(&cfg, &why) || !load_keys(&keys, &why))
    return answer(vcb, kAllocationError, kAllocationFailure);
  std::string local = tp->second.empty() ? cfg.local_lu : tp->second;
  std::string partner = trim_name(vcb + 36, 8);
  auto to = cfg.partners.find(partner);
  auto key = keys.find(local);
  if (to == cfg.partners.end() || key == keys.end())
    return answer(vcb, kAllocationError, kAllocationFailure);
  std::unique_ptr<Link> link(Link::connect(to->second, local, key->second, &why));
  if (link == nullptr) return answer(vcb, kAllocationError, kAllocationFailure);
  Attach a{};
  std::memset(a.partner_lu, ' ', 8);
  std::memcpy(a.partner_lu, partner.data(), partner.size());
  std::memset(a.sender_lu, ' ', 8);
  std::memcpy(a.sender_lu, local.data(), local.size());
  std::memcpy(a.mode, vcb + 44, 8);
  a.sync_level = vcb[23];
  a.security = vcb[116];
  std::memcpy(a.password, vcb + 128, 10);
  std::memcpy(a.user_id, vcb + 138, 10);
  std::memcpy(a.tp_name, vcb + 52, 64);
  // No answer is awaited. A partner that refuses the ATTACH shows up in the first RECEIVE_AND_WAIT
  // that reads a frame.
  bool sent = link->send(encode_attach(a));
  std::memset(a.password, 0, sizeof a.password);
  if (!sent) return answer(vcb, kAllocationError, kAllocationFailure);
  // The entry is made only once the ATTACH is sent, so a failed ALLOCATE leaves no conversation
  // behind.
  uint32_t id = ps.next_conversation++;
  Conversation& c = ps.conversations[id];
  c.link = std::move(link);
  c.tp = tp->first;
  // The allocating side starts with the turn; the one that takes the conversation starts without
  // it.
  c.sending = true;
  std::memcpy(vcb + 18, &id, 4);
  return answer(vcb, kOk);
}

int32_t send_data(uint8_t* vcb) {
  Programs& ps = programs();
  Conversation* c = find(ps, vcb);
  if (c == nullptr) return answer(vcb, kParameterCheck);
  if (!c->sending) return answer(vcb, kStateCheck);
  uint16_t length = get16le(vcb + 24);
  const auto* data = static_cast<const char*>(pointer(vcb));
  if (length != 0 && data == nullptr) return answer(vcb, kParameterCheck);
  // Only one record is held at a time. After "A" and "B", "A" has gone out with no status and "B"
  // waits to learn whether a turn or a deallocation goes with it.
  if (c->has_pending && !flush(c, Indicator::kNone)) {
    drop(ps, vcb);
    return answer(vcb, kConversationFailure);
  }
  c->pending.assign(data, length);
  c->has_pending = true;
  if (vcb[30] == 5) {  // send and deallocate
    bool ok = flush(c, Indicator::kDeallocate);
    drop(ps, vcb);
    return answer(vcb, ok ? kOk : kConversationFailure);
  }
  return answer(vcb, kOk);
}

int32_t receive_and_wait(uint8_t* vcb) {
  Programs& ps = programs();
  Conversation* c = find(ps, vcb);
  if (c == nullptr) return answer(vcb, kParameterCheck);
  uint16_t max = get16le(vcb + 28);
  auto* into = static_cast<uint8_t*>(pointer(vcb));
  if (max != 0 && into == nullptr) return answer(vcb, kParameterCheck);
  // Receiving while holding the turn gives it away: the held record, or an empty one, goes out
  // with the turn before the wait begins.
  if (c->sending) {
    if (!flush(c, Indicator::kTurn)) {
      drop(ps, vcb);
      return answer(vcb, kConversationFailure);
    }
    c->sending = false;
  }
  // The link is read only when the previous record has been taken completely; otherwise this call
  // continues with what is left of it.
  if (c->rest.empty()) {
    Frame f;
    std::string why;
    int rc = c->link->receive(&f, -1, &why);
    if (rc != 0) {
      drop(ps, vcb);
      return answer(vcb, kConversationFailure);
    }
    if (f.type == FrameType::kAttachReject) {
      drop(ps, vcb);
      return answer(vcb, kAllocationError, f.sense);
    }
    if (f.type == FrameType::kDeallocAbend) {
      drop(ps, vcb);
      return answer(vcb, kDeallocAbendProgram);
    }
    if (f.type != FrameType::kData) {
      drop(ps, vcb);
      return answer(vcb, kConversationFailure);
    }
    c->rest = f.data;
    c->rest_indicator = f.indicator;
  }
  // A record of 300 bytes with a maximum of 200 takes two calls: the first gives 200 bytes and
  // marks them incomplete, the second gives the other 100 and marks them complete.
  size_t n = std::min<size_t>(c->rest.size(), max);
  if (n != 0) std::memcpy(into, c->rest.data(), n);
  bool complete = n == c->rest.size();
  Indicator indicator = c->rest_indicator;
  c->rest.erase(0, n);
  // Zero stands for an empty record, which brings only a status. A maximum of zero against a
  // waiting record gives 1.
  vcb[23] = n == 0 && complete ? 0 : complete ? 2 : 1;  // data received: none, incomplete, complete
  vcb[22] = 0;
  vcb[30] = static_cast<uint8_t>(n);
  vcb[31] = static_cast<uint8_t>(n >> 8);
  // The status that came with the record is held back until its last byte is taken.
  if (!complete) return answer(vcb, kOk);
  if (indicator == Indicator::kDeallocate) {
    drop(ps, vcb);
    return answer(vcb, kDeallocatedNormal);
  }
  if (indicator == Indicator::kTurn) {
    vcb[22] = 1;  // send
    c->sending = true;
  }
  return answer(vcb, kOk);
}

int32_t deallocate(uint8_t* vcb) {
  Programs& ps = programs();
  Conversation* c = find(ps, vcb);
  if (c == nullptr) return answer(vcb, kParameterCheck);
  // Type 2 abends, and a record still held is lost with it. Otherwise the side with the turn sends
  // its held record with the deallocation, while the side without it sends no frame and just drops
  // the link.
  bool ok = vcb[23] == 2 ? c->link->send(encode_abend())
                         : !c->sending || flush(c, Indicator::kDeallocate);
  drop(ps, vcb);
  return answer(vcb, ok ? kOk : kConversationFailure);
}

// Takes the conversation the attach manager holds for the program named at +10, waiting up
// to ALLOCWAIT seconds; X'0014' when none comes (or no manager runs).
int32_t receive_allocate(uint8_t* vcb) {
  Programs& ps = programs();
  std::string why;
  Config cfg;
  if (!load_config(&cfg, &why)) return answer(vcb, kUnsuccessful);
  std::string name = tp_name_text(vcb + 10);
  if (name.empty()) return answer(vcb, kParameterCheck);
  Grant g{};
  int fd = -1;
  // Whatever the reason the claim failed, the caller sees the same code. The wait is configured in
  // seconds and passed in milliseconds, 30 as 30000.
  if (claim(name, cfg.allocwait_seconds * 1000, &g, &fd, &why) != 0)
    return answer(vcb, kUnsuccessful);
  std::string partner = trim_name(g.partner_lu, 8);
  // Each conversation taken gets a new program id, returned at +74, so the caller needs no
  // TP_STARTED before this verb.
  uint64_t tp = ps.next_tp++;
  ps.tps[tp] = trim_name(g.local_lu, 8);
  uint32_t id = ps.next_conversation++;
  Conversation& c = ps.conversations[id];
  c.link.reset(Link::plain(fd, partner));
  c.tp = tp;
  c.sending = false;
  std::memcpy(vcb + 74, &tp, 8);
  std::memcpy(vcb + 82, &id, 4);
  vcb[86] = g.sync_level;
  std::memcpy(vcb + 88, g.user_id, 10);
  std::memcpy(vcb + 98, g.local_lu, 8);
  std::memcpy(vcb + 106, g.partner_lu, 8);
  std::memcpy(vcb + 114, g.mode, 8);
  return answer(vcb, kOk);
}

int32_t tp_ended(uint8_t* vcb) {
  Programs& ps = programs();
  uint64_t id = tp_id(vcb + 10);
  if (ps.tps.erase(id) == 0) return answer(vcb, kParameterCheck);
  // Conversations the program left open are abended, so that the partner gets a return code of its
  // own instead of a lost connection; their held records are not sent.
  for (auto it = ps.conversations.begin(); it != ps.conversations.end();) {
    if (it->second.tp == id) {
      it->second.link->send(encode_abend());
      it = ps.conversations.erase(it);
    } else {
      ++it;
    }
  }
  return answer(vcb, kOk);
}

}  // namespace

int32_t verb(uint8_t* vcb) {
  // There is no block to write the code into, so it is only returned.
  if (vcb == nullptr) return kParameterCheck;
  Programs& ps = programs();
  // Held for the whole verb, waits for the partner included, so verbs run one at a time and the
  // pointer from find() cannot be erased by another thread.
  std::lock_guard<std::mutex> hold(ps.lock);
  switch (get16le(vcb)) {
    case kTpStarted: return tp_started(vcb);
    case kAllocate: return allocate(vcb);
    case kSendData: return send_data(vcb);
    case kReceiveAndWait: return receive_and_wait(vcb);
    case kDeallocate: return deallocate(vcb);
    case kTpEnded: return tp_ended(vcb);
    case kReceiveAllocate: return receive_allocate(vcb);
    default: return answer(vcb, kParameterCheck);
  }
}

}  // namespace qrv::appc
