// QRVEAPPC(anchor, conversation block), and QRVEQKN2 built from this source with
// QRV_QKN2: one step of an LU 6.2 conversation over the APPC verbs (`__APPC_C` of qrv0utl1),
// one verb control block per process, cleared before every verb.
//
// The data buffer: a storage element (+1, 24 bits, its whole size); from +8 the record (a 2-byte big-endian
// length, a 2-byte identifier, the data); the block's data length counts from +8. A record of
// 32,768 bytes or more goes in two segments: the first 32,767 bytes with the length X'FFFF',
// then, 32,763 bytes after +8, the remaining length, the identifier and the rest.
//
// Both builds allocate with the task's signed-on user id (blanks when nobody is signed on)
// and security 0: no clear password exists to send, and the link between the two regions is
// authenticated by its key.
#include <cstdint>
#include <cstring>

#include "global/records/anchor.h"
#include "intercomm/common/intercomm_trace.h"
#include "global/records/conversation_block.h"
#include "global/records/region_area.h"
#include "global/records/tmp_records.h"
#include "global/records/terminal_block.h"
#include "global/records/tmp_request.h"
#include "platform/appc/appc.h"
#include "platform/codeset/codeset.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"

#ifdef QRV_QKN2
#define QRV_APPC_ENTRY QRVEQKN2
constexpr bool kQkn2 = true;
#else
#define QRV_APPC_ENTRY QRVEAPPC
constexpr bool kQkn2 = false;
#endif

namespace qrv {
namespace {

constexpr uint8_t kTraceType = 0x4C;  // "L"
constexpr uint32_t kSegmentMax = 32767;
// 8 + 32763 = 32771: the first segment's last 4 bytes lie here, and the second segment's length
// and identifier take their place.
constexpr uint32_t kSecondSegment = 0x8003;  // buffer offset of the second segment
constexpr uint8_t kTmpConversations = 11;
constexpr uint8_t kTmpRegister = 5;

using AppcFn = int32_t (*)(void*);

// One set per process, kept between calls: the resolved APPC entry, the program count and the last
// code outlive a call, while vcb holds just the verb issued last.
struct ModuleData {
  alignas(8) uint8_t vcb[appc::kVcbSize];
  TraceEntry trace;
  TmpRequest tmp;
  uint32_t tp_count;  // conversations using the program started (QRVEAPPC)
  int32_t last_rc;
  AppcFn appc;
};
ModuleData md;

void trace(GlobalRequestAnchor* a, uint8_t point, uint8_t kind, const void* fa, const void* fb) {
  // last_rc is also what the entry returns, so while tracing is on the caller gets KJ_TRACE's
  // code; the conversation's own failure codes are in the block's response.
  md.last_rc = intercomm_trace(a, &md.trace, kTraceType, point, kind, fa, fb, md.last_rc);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Opcode and lengths are little-endian in the control block while its return codes are big-endian,
// so the helpers cannot be exchanged: 300 is stored here as 2C 01.
void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Tells the result of the verb issued last, and must be read before the next prepare clears it.
uint16_t primary() { return be16(md.vcb + 4); }
uint32_t secondary() {
  const uint8_t* p = md.vcb + 6;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void set_pointer(void* p) { std::memcpy(md.vcb + appc::kVcbPointer, &p, sizeof p); }

// Wipes the results of the verb before, so ids and lengths still needed have to be copied out
// first, and operands are set after this call.
void prepare(uint16_t opcode) {
  std::memset(md.vcb, 0, sizeof md.vcb);
  put_le16(md.vcb, opcode);
}

void ids(ConversationBlock* b) {
  std::memcpy(md.vcb + 10, b->partner_id, 8);
  std::memcpy(md.vcb + 18, &b->conversation_id, 4);
}

// One verb: a failure other than "deallocated normally" goes to the block's response.
uint16_t issue(GlobalRequestAnchor* a, ConversationBlock* b) {
  if (md.appc == nullptr) {
    // Looked up on the first verb and kept; while the lookup fails, each later verb tries again.
    void* address = nullptr;
    if (loader().resolve("__APPC_C", &address).ok()) md.appc = reinterpret_cast<AppcFn>(address);
  }
  if (md.appc == nullptr) {
    // Without the APPC entry the verb gets the primary code F004, so it takes the same failure
    // path as a code from APPC and reaches the block's response.
    md.vcb[4] = 0xF0;
    md.vcb[5] = 0x04;
  } else {
    md.last_rc = md.appc(md.vcb);
  }
  uint16_t rc = primary();
  if (rc != appc::kOk && rc != appc::kDeallocatedNormal) {
    b->response = rc;
    b->secondary_rc = secondary();
    uint8_t fa[4] = {md.vcb[0], md.vcb[1], md.vcb[4], md.vcb[5]};
    trace(a, 4, 1, fa, md.vcb + 6);
  }
  return rc;
}

void blanks_after(uint8_t* field, size_t used, size_t width) {
  std::memset(field + used, 0x40, width - used);
}

// QRVEAPPC counts the conversations and sends TP_ENDED when the count is 0: with two in use, the
// first to end just lowers it to 1. QRVEQKN2 keeps no count and ends the program each time. State
// 0 follows in either case, even when the verb fails.
void program_end(GlobalRequestAnchor* a, ConversationBlock* b) {
  if (!kQkn2 && md.tp_count != 0) --md.tp_count;
  if (kQkn2 || md.tp_count == 0) {
    trace(a, 9, 1, b->partner_id, b->partner_id + 4);
    prepare(appc::kTpEnded);
    std::memcpy(md.vcb + 10, b->partner_id, 8);
    issue(a, b);
    std::memset(b->partner_id, 0, 8);
  }
  b->state = 0;
}

// The user id of an ALLOCATE (+138, 10 bytes EBCDIC): the signed-on user of the task's
// terminal, else blanks; the password field (+128) stays blank.
void user_id(GlobalRequestAnchor* a) {
  std::memset(md.vcb + 128, 0x40, 20);
  const TerminalBlock* t = a->blocks != nullptr ? a->blocks->terminal : nullptr;
  if (t == nullptr || !t->signed_on()) return;
  // Trailing blanks and zeros are cut off so that the X'40' fill stays behind the name: ABC and
  // five blanks convert 3 bytes, and an empty name converts none.
  size_t n = 8;
  while (n > 0 && (t->user()[n - 1] == ' ' || t->user()[n - 1] == 0)) --n;
  latin1_to_ebcdic(t->user(), md.vcb + 138, n);
}

void allocate(GlobalRequestAnchor* a, ConversationBlock* b) {
  ConnectionEntry* c = b->connection;
  // State 0 means that no program is started. A failed TP_STARTED leaves it there, and the check
  // for state 1 below then stops before ALLOCATE.
  if (b->state == 0) {
    prepare(appc::kTpStarted);
    if (c != nullptr) std::memcpy(md.vcb + 10, c->lu_alias, 8);
    std::memcpy(md.vcb + 26, b->partner_transaction, 4);
    std::memcpy(md.vcb + 30, "\x4B\xD4\xC3\xE4", 4);
    blanks_after(md.vcb + 26, 8, 64);
    if (issue(a, b) == appc::kOk) {
      std::memcpy(b->partner_id, md.vcb + 18, 8);
      if (!kQkn2) ++md.tp_count;
      b->state = 1;
      trace(a, 10, 1, b->partner_id, b->partner_id + 4);
    }
  } else if (!kQkn2) {
    b->state = 1;
    ++md.tp_count;
  }
  if (b->state != 1) return;
  prepare(appc::kAllocate);
  std::memcpy(md.vcb + 10, b->partner_id, 8);
  md.vcb[22] = 1;
  md.vcb[23] = 1;
  md.vcb[26] = 2;
  if (c != nullptr) {
    std::memcpy(md.vcb + 36, c->base.alias, 8);
    latin1_to_ebcdic(c->protocol, md.vcb + 44, 8);
  }
  trace(a, 2, 1, md.vcb + 36, md.vcb + 40);
  std::memcpy(md.vcb + 52, b->partner_transaction, 4);
  blanks_after(md.vcb + 52, 4, 64);
  md.vcb[116] = 0;
  user_id(a);
  // On failure the state stays 1, and the entry then calls program_end for the program just
  // started or counted.
  if (issue(a, b) == appc::kOk) {
    std::memcpy(&b->conversation_id, md.vcb + 18, 4);
    b->state = 2;
    trace(a, 3, 1, b->partner_transaction, &b->conversation_id);
  }
}

uint16_t send_data(GlobalRequestAnchor* a, ConversationBlock* b, uint8_t* from, uint32_t n) {
  prepare(appc::kSendData);
  ids(b);
  put_le16(md.vcb + 24, n);
  set_pointer(from);
  // Only kConvSend2 sets this byte, and after a good verb send gives it state 1: the conversation
  // ends with this data.
  md.vcb[30] = b->function == kConvSend2 ? 5 : 0;
  return issue(a, b);
}

void send(GlobalRequestAnchor* a, ConversationBlock* b) {
  uint8_t* rec = b->buffer + 8;
  int32_t length = static_cast<int32_t>(b->data_length);
  trace(a, 5, 1, &b->data_length, rec);
  uint16_t rc;
  if (length < 32768) {
    rc = send_data(a, b, rec, static_cast<uint32_t>(length));
  } else {
    // For 40000 bytes the first verb sends rec[0] to rec[32766], and the second sends 40000 -
    // 32763 = 7237 bytes from rec[32763]. The length in the caller's record is overwritten.
    put_be16(rec, 0xFFFF);
    // Built here and not through send_data so that byte +30 stays 0: with kConvSend2 the first
    // segment must not end the conversation.
    prepare(appc::kSendData);
    ids(b);
    put_le16(md.vcb + 24, kSegmentMax);
    set_pointer(rec);
    rc = issue(a, b);
    if (rc == appc::kOk) {
      uint32_t rest = static_cast<uint32_t>(length) - 32763;
      uint8_t* second = b->buffer + kSecondSegment;
      // The first segment has to be sent before this, as the header overwrites its last 4 bytes in
      // the buffer.
      put_be16(second, rest);
      std::memcpy(second + 2, rec + 2, 2);
      rc = send_data(a, b, second, rest);
      trace(a, 6, 1, &rest, second);
    }
  }
  // A parameter check leaves the state alone. Codes 000E and 0013 turn the task to receiving, and
  // other failures give state 1, on which the entry calls program_end.
  if (rc == appc::kOk) b->state = b->function == kConvSend2 ? 1 : 2;
  else if (rc == appc::kParameterCheck) return;
  else if (rc == 0x000E || rc == 0x0013) b->state = 3;
  else b->state = 1;
}

void receive_once(GlobalRequestAnchor* a, ConversationBlock* b) {
  const uint32_t whole = record_room(b->buffer);
  // Keeps the subtraction from wrapping when data_length is past the room: 100 less 120 gives 0,
  // not a huge number.
  uint32_t room = whole > b->data_length ? whole - b->data_length : 0;
  prepare(appc::kReceiveAndWait);
  ids(b);
  md.vcb[24] = 1;
  md.vcb[25] = 1;
  put_le16(md.vcb + 28, room);
  // The data goes behind what data_length already counts, which is how receive joins two pieces.
  set_pointer(b->buffer + 8 + b->data_length);
  uint8_t fa[4] = {md.vcb[28], md.vcb[29], 0x40, 0x40};
  trace(a, 7, 1, fa, "\x40\x40\x40\x40");
  issue(a, b);
}

uint32_t received_length() { return uint32_t{md.vcb[30]} | uint32_t{md.vcb[31]} << 8; }

void evaluate(ConversationBlock* b) {
  uint16_t rc = primary();
  if (rc == appc::kOk) {
    if (md.vcb[23] == 2) b->data_length += received_length();
    // In state 2 the next call may send; in state 3 it can receive or end with an error. States 4
    // to 6 lead the next call to deallocate the conversation and answer with response 1.
    switch (md.vcb[22]) {
      case 1: b->state = 2; break;
      case 2: b->state = 4; break;
      case 3: b->state = 5; break;
      case 4: b->state = 6; break;
      default: b->state = 3; break;
    }
    return;
  }
  if (rc == appc::kDeallocatedNormal) {
    b->state = 1;
    if (md.vcb[23] == 2) b->data_length += received_length();
    return;
  }
  // The first group of codes ends the conversation, the second leaves it receiving, and a code in
  // neither does not change the state.
  uint32_t s = secondary();
  if (s == 4 || s == 5 || s == 0x10086034 || s == 0x10086041 || s == 0x10086021 ||
      s == 0x084B6031 || s == 0x084C0000 || s == 0x080F6051 || (rc >= 5 && rc <= 8) ||
      rc == 0x000F || rc == 0x0010) {
    b->state = 1;
  } else if ((rc >= 0x000C && rc <= 0x000E) || (rc >= 0x0011 && rc <= 0x0013)) {
    b->state = 3;
  }
}

void receive(GlobalRequestAnchor* a, ConversationBlock* b) {
  b->data_length = 0;
  receive_once(a, b);
  evaluate(b);
  uint8_t* rec = b->buffer + 8;
  if (be16(rec) == 0xFFFF) {
    // The second segment lands on the last 4 bytes of the first: its header, kept aside.
    b->data_length -= 4;
    // With 32767 bytes received, data_length is now 32763 and the second segment is received
    // there. Its length replaces the X'FFFF' at the front, the 4 data bytes it covered are put
    // back, and evaluate adds what came: 32763 + 7237 = 40000.
    uint8_t* at = rec + b->data_length;
    uint8_t kept[4];
    std::memcpy(kept, at, 4);
    receive_once(a, b);
    std::memcpy(rec, at, 2);
    std::memcpy(at, kept, 4);
    evaluate(b);
  } else if (b->data_length == 4 && b->state == 3) {
    // A bare header came while the partner is still sending, so one more verb fetches the data and
    // joins it on: 4 + 100 gives 104.
    receive_once(a, b);
    evaluate(b);
  }
}

void end(GlobalRequestAnchor* a, ConversationBlock* b) {
  prepare(appc::kDeallocate);
  ids(b);
  // Kept for every function but kConvEndNormal. For that one, QRVEAPPC uses type 1 on an accepted
  // conversation (conversation_type 2) unless the transaction is one of the two compared below;
  // otherwise the type is 0.
  uint8_t type = 2;
  if (b->function == kConvEndNormal) {
    if (kQkn2 || b->conversation_type != 2) type = 0;
    else
      type = std::memcmp(b->partner_transaction, "\xC3\xE5\xD4\xC9", 4) == 0 ||
                     std::memcmp(b->partner_transaction, "\xC3\xD7\xD4\xC9", 4) == 0
                 ? 0
                 : 1;
  }
  md.vcb[23] = type;
  uint16_t rc = issue(a, b);
  // With any other code the state stays as it was, so the entry does not call program_end.
  if (rc == appc::kOk || (rc >= 5 && rc <= 8) || rc == 0x000F || rc == 0x0010) b->state = 1;
}

void accept(GlobalRequestAnchor* a, ConversationBlock* b) {
  prepare(appc::kReceiveAllocate);
  // The name is converted from Latin-1 here, while allocate copies the same field as it stands.
  latin1_to_ebcdic(b->partner_transaction, md.vcb + 10, 4);
  blanks_after(md.vcb + 10, 4, 64);
  if (issue(a, b) != appc::kOk) return;
  trace(a, 11, 1, md.vcb + 98, md.vcb + 102);
  trace(a, 12, 1, md.vcb + 114, md.vcb + 118);
  trace(a, 13, 1, md.vcb + 88, md.vcb + 92);
  // State and ids go into the block before the registration, because end needs the ids to
  // deallocate if it fails.
  b->state = 3;
  std::memcpy(b->partner_id, md.vcb + 74, 8);
  std::memcpy(&b->conversation_id, md.vcb + 82, 4);
  std::memset(&md.tmp, 0, sizeof md.tmp);
  std::memcpy(md.tmp.key, md.vcb + 106, 8);
  md.tmp.function = kTmpConversations;
  md.tmp.operation = kTmpRegister;
  md.tmp.extension = b;
  uint8_t sync = md.vcb[86];
  uint8_t user[8];
  std::memcpy(user, md.vcb + 88, 8);
  if (a->kj_tmp != nullptr) md.last_rc = a->kj_tmp(&md.tmp);
  if (a->kj_tmp == nullptr || md.tmp.result != 0) {
    b->function = kConvEndError;
    end(a, b);
    // Set after end, so it replaces a code that a failing DEALLOCATE put there.
    b->response = 1;
    return;
  }
  b->state = 3;
  b->conversation_type = 2;
  b->sync_level = sync;
  // The user context of an accepted conversation is the caller's; its +0x0c is the user id.
  if (b->caller_context != nullptr)
    ebcdic_to_latin1(user, static_cast<uint8_t*>(b->caller_context) + 0x0c, 8);
}

}  // namespace
}  // namespace qrv

QRV_EXPORT int32_t QRV_APPC_ENTRY(void* anchor, void* conversation) {
  using namespace qrv;
  auto* a = static_cast<GlobalRequestAnchor*>(anchor);
  auto* b = static_cast<ConversationBlock*>(conversation);
  if (a == nullptr || b == nullptr) return 1;
  uint8_t fb[4] = {b->function, b->state, b->conversation_type, b->sync_level};
  trace(a, 0, 3, b->session_id, fb);
  const uint8_t f = b->function;
  // The end functions and accept use no buffer and pass without one. A refusal here leaves the
  // state untouched and writes no closing trace entry.
  if (b->buffer == nullptr && (f == kConvSendReceive || f == kConvSend || f == kConvSend2 ||
                               f == kConvReceive)) {
    b->response = 1;
    return 1;
  }
  if (b->state == 2) {
    if (f == kConvSendReceive) {
      send(a, b);
      if (primary() == appc::kOk) receive(a, b);
    } else if (f == kConvReceive) {
      receive(a, b);
    } else if (f == kConvSend || f == kConvSend2) {
      send(a, b);
    } else if (f == kConvEnd || f == kConvEndError || f == kConvEndNormal) {
      end(a, b);
    } else {
      b->response = 1;
    }
  } else if (b->state == 3) {
    if (f == kConvReceive) receive(a, b);
    else if (f == kConvEndError) end(a, b);
    else b->response = 1;
  } else if (b->state >= 4 && b->state <= 10) {
    end(a, b);
    b->response = 1;
  } else if (f == kConvSendReceive) {
    // Outside states 2 to 10 there is no conversation to use, so it is allocated first. kConvSend2
    // has no such path and gets response 1.
    allocate(a, b);
    if (b->state == 2 && primary() == appc::kOk) send(a, b);
    // The state alone is not enough: a parameter check in send leaves it at 2, so the last verb's
    // code must be good as well.
    if (b->state == 2 && primary() == appc::kOk) receive(a, b);
  } else if (f == kConvSend) {
    allocate(a, b);
    if (b->state == 2 && primary() == appc::kOk) send(a, b);
  } else if (f == kConvAccept) {
    accept(a, b);
  } else {
    b->response = 1;
  }
  // Paths that ended the conversation left state 1; program_end turns it into 0, so the caller
  // does not see 1 on return.
  if (b->state == 1) program_end(a, b);
  uint8_t fa[4] = {static_cast<uint8_t>(b->response >> 8), static_cast<uint8_t>(b->response),
                   0x40, 0x40};
  uint8_t fx[4];
  // Three bytes of the length, in host order, leave the fourth for the state.
  std::memcpy(fx, &b->data_length, 3);
  fx[3] = b->state;
  trace(a, 1, 4, fa, fx);
  return md.last_rc;
}
