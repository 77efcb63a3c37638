// KJXTSTDX (temporary-storage and transient-data commands), KJXSCHDX (START and CANCEL) and
// KJXSYNCX (the syncpoint flows of one conversation).
//
// Queue and interval-control requests: a header (+0 its length with its elements, +1 X'06',
// +2 the function code, +4 an option byte, +5 1, +6 the queue kind or the START flags), short
// elements (a length byte, then the data; length 0: not given), then the data of a write or a
// START directly. Replies: the same header form with the status at +6 (START, CANCEL) or +7
// and +8 (queues), its elements from +9; a read's record follows the header.
#include <algorithm>
#include <cstring>

#include "global/calls/resolve_question.h"
#include "intercomm/common/intercomm_trace.h"
#include "intercomm/qrvexfpf/exits.h"
#include "intercomm/qrvexfpf/qrvexfpf.h"
#include "platform/codeset/codeset.h"

namespace qrv::xfpf {
namespace {

constexpr size_t kReplyFixed = 9;  // reply header bytes before its elements

class ShortExit : public Exit {
 public:
  using Exit::Exit;

  void begin(uint16_t function, uint8_t option, uint8_t b5, uint8_t b6, bool six = false) {
    const uint8_t h[7] = {0, 0x06, static_cast<uint8_t>(function >> 8),
                          static_cast<uint8_t>(function), option, b5, b6};
    head_ = length();
    put(h, six ? 6 : 7);
  }
  void name(int n, size_t width) {
    uint8_t out[8];
    const size_t k = has(n) ? ebcdic_name(arg(n), width, out) : 0;
    put_byte(static_cast<uint8_t>(k));
    put(out, k);
  }
  void raw(const void* data, size_t n) {
    put_byte(static_cast<uint8_t>(n));
    put(data, n);
  }
  void raw16(uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    raw(b, 2);
  }
  void arg16(int n) {
    if (has(n)) {
      raw(arg(n), 2);
    } else {
      put_byte(0);
    }
  }
  // The header's length byte: the header and its elements.
  void close_header() { block()->buffer[8 + head_] = static_cast<uint8_t>(length() - head_); }

  // The reply header's elements after the fixed part; false when they do not hold together.
  struct Elements {
    const uint8_t* data[3] = {};
    uint8_t length[3] = {};
    int count = 0;
  };
  bool reply_header(size_t* hlen, Elements* e) const {
    const uint8_t* p = reply();
    const uint32_t n = reply_length();
    if (n < kReplyFixed || p[0] < kReplyFixed || p[0] > n) return false;
    *hlen = p[0];
    for (size_t at = kReplyFixed; at < *hlen;) {
      const uint8_t l = p[at];
      if (at + 1 + l > *hlen) return false;
      if (e->count < 3) {
        e->data[e->count] = p + at + 1;
        e->length[e->count] = l;
      }
      ++e->count;
      at += 1u + l;
    }
    return true;
  }

  // Sends the request and takes the reply's header: false (the condition set) when the
  // request does not fit, the conversation fails or the reply does not hold together.
  bool exchange(size_t* hlen, Elements* e) {
    if (full()) {
      condition(kRespLengerr, 0xE1);
      return false;
    }
    if (!send_receive()) return false;
    if (!reply_header(hlen, e)) {
      invalid();
      return false;
    }
    return true;
  }

  void condition(uint32_t r, uint8_t code) {
    resp(r);
    rcode0(code);
  }
  void invalid() { condition(kRespIscinvreq, 0xD1); }

  void put16(int n, const uint8_t* data, uint8_t length) {
    if (has(n) && data != nullptr && length >= 2) std::memcpy(arg(n), data, 2);
  }

 private:
  uint32_t head_ = 0;
};

struct Status {
  uint8_t b7, b8;
  uint32_t resp;
  uint8_t code;
};
constexpr Status kQueueStatus[] = {
    {0x80, 0, 22, 0xE1}, {0x40, 0, 44, 0x02}, {0x20, 0, 25, 0xC0}, {0x10, 0, 19, 0x08},
    {0x08, 0, 18, 0x08}, {0x04, 0, 26, 0x01}, {0x02, 0, 17, 0x01}, {0x01, 0, 23, 0x01},
    {0, 0x40, 70, 0xD6}, {0, 0x20, 53, 0xD0}, {0, 0x10, 84, 0xD7}, {0, 0x08, 16, 0xE0}};

struct StartStatus {
  uint8_t status;
  uint32_t resp;
  uint8_t code;
};
constexpr StartStatus kStartStatus[] = {{0x40, 53, 0xD0}, {0x20, 70, 0xD6}, {0x08, 28, 0x11},
                                        {0x04, 11, 0x12}, {0x02, 17, 0x04}, {0x01, 16, 0xFF}};
constexpr StartStatus kCancelStatus[] = {{0x04, 53, 0xD0}, {0x02, 70, 0xD6}, {0x01, 13, 0x81}};

template <size_t N>
void start_condition(ShortExit& x, const StartStatus (&table)[N], uint8_t status) {
  for (const StartStatus& s : table) {
    if (s.status == status) return x.condition(s.resp, s.code);
  }
  x.invalid();
}

constexpr uint8_t kCvmi[4] = {0xC3, 0xE5, 0xD4, 0xC9};
constexpr uint8_t kCpmi[4] = {0xC3, 0xD7, 0xD4, 0xC9};

}  // namespace
}  // namespace qrv::xfpf

using namespace qrv;
using namespace qrv::xfpf;

int32_t KJXTSTDX(void** args) {
  if (kept_vector() == nullptr || args == nullptr || args[0] == nullptr) return 0;
  ShortExit x(args);
  x.trace8(0x04, 3, x.a0);
  const bool ts = x.byte(0) == 0x0A;
  const uint8_t fn = x.byte(1);
  const bool rewrite = ts && fn == 0x02 && (x.byte(7) & 0x04) != 0;
  const bool located = (x.byte(5) & 0x01) != 0;
  uint16_t function = 0x0A06;
  uint8_t option = 0;
  if (fn == 0x02) {
    function = rewrite ? 0x0A0C : 0x0A02;
    if (ts && (x.byte(7) & 0x10) != 0) option = 2;
  } else if (fn == 0x04) {
    function = ts && (x.byte(7) & 0x08) != 0 ? 0x0A04 : 0x0A10;
    if (!ts && (x.byte(7) & 0x10) != 0) option = 2;
  }
  // The area a read may fill: argument 3's length, and never more than a queue record.
  const uint32_t area = std::min<uint32_t>(x.has(3) ? be16(x.arg(3)) : kQueueRecordMax, kQueueRecordMax);
  if (!x.conversation()) return 0;
  x.begin(function, option, 1, ts ? 2 : 1);
  x.name(1, ts ? 8 : 4);
  if (function == 0x0A04 || function == 0x0A0C) x.arg16(5);
  if (function == 0x0A04 || function == 0x0A10) {
    if (located) {
      x.raw16(0x7FFF);
    } else {
      x.arg16(3);
    }
  }
  x.close_header();
  if (function == 0x0A02 || function == 0x0A0C) {
    x.put(x.has(2) ? x.arg(2) : nullptr, x.has(2) && x.has(3) ? be16(x.arg(3)) : 0);
  }
  size_t hlen = 0;
  ShortExit::Elements e;
  if (x.exchange(&hlen, &e)) {
    if (be16(x.reply() + 2) == 0x0A08) {
      const uint8_t* record = x.reply() + hlen;
      const uint32_t n = x.reply_length() - static_cast<uint32_t>(hlen);
      if (n >= 1) {
        if (located) {
          uint8_t* p = x.set_storage(n);
          if (p == nullptr) {
            x.resp(kRespError);
          } else {
            std::memcpy(p, record, n);
            if (x.has(2)) std::memcpy(x.arg(2), &p, sizeof p);
          }
        } else if (x.has(2)) {
          std::memcpy(x.arg(2), record, std::min(n, area));
        }
        if (x.has(3)) {
          x.arg(3)[0] = static_cast<uint8_t>(n >> 8);
          x.arg(3)[1] = static_cast<uint8_t>(n);
        }
        if (!located && n > area) x.condition(kRespLengerr, 0xE1);
      }
      if (ts && e.count >= 2) x.put16(5, e.data[1], e.length[1]);
      if (e.count >= 3) {
        x.put16(3, e.data[2], e.length[2]);
        x.condition(kRespLengerr, 0xE1);
      }
    } else {
      const uint8_t b7 = x.reply()[7], b8 = x.reply()[8];
      if (b7 == 0 && b8 == 0) {
        if (ts && function == 0x0A02 && e.count >= 1) x.put16(5, e.data[0], e.length[0]);
      } else {
        const Status* s = std::find_if(std::begin(kQueueStatus), std::end(kQueueStatus),
                                       [&](const Status& q) { return q.b7 == b7 && q.b8 == b8; });
        if (s == std::end(kQueueStatus)) {
          x.invalid();
        } else {
          x.condition(s->resp, s->resp == 18 && !ts ? 0x10 : s->code);
        }
      }
    }
  }
  const uint32_t r = x.resp();
  x.trace(0x05, 4, &r, nullptr);
  return 0;
}

int32_t KJXSCHDX(void** args) {
  if (kept_vector() == nullptr || args == nullptr || args[0] == nullptr) return 0;
  ShortExit x(args);
  x.trace8(0x08, 3, x.a0);
  const bool start = x.byte(1) == 0x08;
  if (x.conversation()) {
    if (start) {
      x.begin(0x0802, (x.byte(6) & 0x01) != 0 ? 0 : 0x40, 1, (x.byte(7) & 0x08) != 0 ? 0x80 : 0);
      x.name(3, 4);
      x.name(6, 4);
      x.name(8, 4);
      x.name(9, 4);
      x.name(10, 8);
      static const uint8_t kNoInterval[4] = {0, 0, 0, 0x0C};
      x.raw(x.has(1) ? x.arg(1) : kNoInterval, 4);
      x.close_header();
      if (x.has(4)) x.put(x.arg(4), x.has(5) ? be16(x.arg(5)) : 0);
    } else {
      x.begin(0x0806, 0, 0, 0, true);
      x.name(1, 8);
      x.name(3, 4);
      x.close_header();
    }
    size_t hlen = 0;
    ShortExit::Elements e;
    if (x.exchange(&hlen, &e)) {
      if (be16(x.reply() + 2) == 0x0804) {
        const uint8_t status = x.reply()[6];
        if (status == 0) {
          uint8_t id[8];
          std::memset(id, 0x40, 8);
          if (e.count >= 1) std::memcpy(id, e.data[0], std::min<size_t>(e.length[0], 8));
          ebcdic_to_latin1(id, x.eib->eibreqid, 8);
        } else {
          start_condition(x, kStartStatus, status);
        }
      } else if (x.reply()[6] != 0) {
        start_condition(x, kCancelStatus, x.reply()[6]);
      }
    }
  }
  const uint32_t r = x.resp();
  x.trace(0x09, 4, &r, nullptr);
  return 0;
}

namespace {

// The answer words of the syncpoint flows with a unit id (EBCDIC, blank padded to 10).
bool word_is(const uint8_t* p, const char* text) {
  char w[10];
  std::memset(w, ' ', 10);
  std::memcpy(w, text, std::strlen(text));
  uint8_t e[10];
  latin1_to_ebcdic(w, e, 10);
  return std::memcmp(p, e, 10) == 0;
}

// One flow record to the mirror: the 10-byte word, then the unit id when there is one. Sent
// and its answer received (function 2); false when no answer record came.
// `start`: where the word goes in the record (after the attach header of a new conversation).
bool flow_exchange(GlobalRequestAnchor* a, ConversationBlock* b, const char* text,
                   const uint8_t* id, uint32_t start = 4) {
  char word[10];
  std::memset(word, ' ', 10);
  std::memcpy(word, text, std::strlen(text));
  uint8_t* rec = b->buffer + 8;
  const uint16_t ll = static_cast<uint16_t>(start + (id != nullptr ? 26 : 10));
  rec[0] = static_cast<uint8_t>(ll >> 8);
  rec[1] = static_cast<uint8_t>(ll);
  rec[2] = 0x12;
  rec[3] = 0xF2;
  latin1_to_ebcdic(word, rec + start, 10);
  if (id != nullptr) std::memcpy(rec + start + 10, id, 16);
  b->data_length = ll;
  conversation_step(a, b, kConvSendReceive);
  return b->response == 0 && b->data_length >= 14;
}

}  // namespace

int32_t KJXSYNCX(void* element) {
  ExecVector* v = kept_vector();
  if (v == nullptr || element == nullptr) return 0;
  auto* b = static_cast<ConversationBlock*>(element);
  GlobalRequestAnchor* a = v->anchor;
  {
    const uint8_t fa[4] = {b->function, b->state, b->conversation_type, b->sync_level};
    TraceEntry t;
    intercomm_trace(a, &t, kTraceType, 0x0A, 3, fa, "    ", 0);
  }
  if (b->conversation_type == 2) return 0;
  const bool end = v->task_end_sync == 1;
  const bool rollback = v->rollback == 1;
  const uint8_t flow = v->sync_flow.flow;
  if (flow == kFlowPrepare || flow == kFlowCommit || flow == kFlowRollback) {
    // A flow of a unit shared with the partner: the syncpoint ends the conversation later.
    v->sync_flow.answer = kFlowNoAnswer;
    if (b->state != 2) return 0;
    if (b->buffer == nullptr) b->buffer = static_cast<uint8_t*>(a->intersystem_buffer);
    if (b->buffer == nullptr) return 0;
    const char* word = flow == kFlowPrepare  ? (end ? "PREP-EB" : "PREP-CD")
                       : flow == kFlowCommit ? (end ? "SYNC-EB" : "SYNC-CD")
                                             : (end ? "ROLL-EB" : "ROLL-CD");
    if (!flow_exchange(a, b, word, v->sync_flow.unit_id)) {
      // The conversation failed: it is over, and no later syncpoint sends on it.
      conversation_end(a, b, false);
      return 0;
    }
    // Only the words of the flow count: anything else is no answer (the outcome stays open).
    const uint8_t* answer = b->buffer + 12;
    const bool rolled = word_is(answer, "ROLLEDBACK");
    if (flow == kFlowRollback) {
      v->sync_flow.answer = rolled ? kFlowAnswered : kFlowNoAnswer;
    } else if (rolled) {
      v->sync_flow.answer = kFlowRolledBack;
    } else if (word_is(answer, flow == kFlowPrepare ? "PREPARED" : "COMMITTED")) {
      v->sync_flow.answer = kFlowAnswered;
    }
    return 0;
  }
  if (flow == kFlowSent) {
    // This syncpoint's flow went: at a task end only the conversation ends.
    if (end) end_conversation(v, b, true);
    return 0;
  }
  if (b->state == 2) {
    const bool mirror = std::memcmp(b->partner_transaction, kCvmi, 4) == 0 ||
                        std::memcmp(b->partner_transaction, kCpmi, 4) == 0;
    if (mirror) {
      if (b->buffer == nullptr) b->buffer = static_cast<uint8_t*>(a->intersystem_buffer);
      if (b->buffer == nullptr) {
        v->sync_failure = 1;
      } else {
        char word[8] = {};
        std::memcpy(word, rollback ? "ROLL-" : "SYNC-", 5);
        std::memcpy(word + 5, end ? "EB" : "CD", 2);
        const bool answered = flow_exchange(a, b, word, nullptr);
        const bool rolled = answered && word_is(b->buffer + 12, "ROLLEDBACK");
        if (b->response != 0 || (!rollback && rolled)) v->sync_failure = 1;
      }
      if (end) end_conversation(v, b, true);
    } else if (end) {
      end_conversation(v, b, !rollback);
    }
  } else {
    end_conversation(v, b, b->state == 0);
  }
  return 0;
}

namespace {
ConversationBlock* kept_resolution = nullptr;  // the conversation a step-1 question kept
}  // namespace

int32_t KJXRSLVX(ResolveQuestion* q) {
  ExecVector* v = kept_vector();
  if (v == nullptr || q == nullptr) return 1;
  if (q->step == kResolveEndNormally || q->step == kResolveEndAbnormally) {
    ConversationBlock* kept = kept_resolution;
    kept_resolution = nullptr;
    if (kept == nullptr) return 1;
    end_conversation(v, kept, q->step == kResolveEndNormally);
    return 0;
  }
  q->answer = 0;
  if (kept_resolution != nullptr) {
    // A question kept before and never ended: its resolution did not finish.
    end_conversation(v, kept_resolution, false);
    kept_resolution = nullptr;
  }
  ConversationBlock* b = mirror_conversation(v, q->system);
  if (b == nullptr || request_room(b) < b->data_length + 26) return 1;
  const bool answered = flow_exchange(v->anchor, b, "RSLV", q->unit_id, b->data_length);
  if (answered) {
    const uint8_t* answer = b->buffer + 12;
    if (word_is(answer, "COMMITTED")) {
      q->answer = 1;
    } else if (word_is(answer, "PENDING")) {
      q->answer = 2;
    } else if (word_is(answer, "ROLLEDBACK")) {
      q->answer = 3;
    }
  }
  if (q->step == kResolveAskAndKeep && q->answer == 1 && b->state == 2) {
    kept_resolution = b;
    return 0;
  }
  // A "COMMITTED" not acted on yet ends abnormally: the partner keeps its commit record.
  end_conversation(v, b, q->answer != 1);
  return q->answer != 0 ? 0 : 1;
}
