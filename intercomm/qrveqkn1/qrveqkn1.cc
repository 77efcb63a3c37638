// QRVEQKN1(anchor, conversation block): one step of an intersystem conversation whose partner
// is reached over QKN. Records go through KJ_XPORT to the work queue of the connection the
// session belongs to; the gateway carries them over the link, and the partner's gateway
// routes them to the conversation there.
//
// The data buffer is a storage element: from byte 8 the record (a 2-byte big-endian length, a
// 2-byte identifier, the data); the block's data length counts from byte 8. A record of 32,768
// bytes or more goes in two pieces: the first 32,767 bytes with the length X'FFFF', then a
// 4-byte header (the remaining length and the identifier) and the rest.
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "global/records/anchor.h"
#include "intercomm/common/intercomm_trace.h"
#include "global/records/conversation_block.h"
#include "global/records/region_area.h"
#include "global/records/terminal_block.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "platform/common/export.h"

namespace qrv {
namespace {

constexpr uint8_t kTraceType = 0x5E;
constexpr uint32_t kPieceMax = 32767;   // the longest piece
constexpr uint32_t kPieceShift = 32763; // where the second piece's header goes, from byte 8
constexpr uint8_t kLast = 2;            // send qualifier: the last record
constexpr uint8_t kEndNormal = 1;
constexpr uint8_t kEndAbnormal = 3;
constexpr uint8_t kReceiveQualifier = 5;
constexpr uint8_t kXportEnd = 2;          // transport functions as this module uses them
constexpr uint8_t kXportTakeAttach = 4;

// One copy per process.
struct ModuleData {
  uint8_t attach[256];
  TmpRequest session;
  TraceEntry trace;
  int32_t last_rc;
};
ModuleData md;

GlobalRequestAnchor* anchor_of(void* a) { return static_cast<GlobalRequestAnchor*>(a); }

bool tracing(GlobalRequestAnchor* a) { return intercomm_tracing(a); }

void trace(GlobalRequestAnchor* a, uint8_t point, uint8_t kind, const void* fa, const void* fb) {
  md.last_rc = intercomm_trace(a, &md.trace, kTraceType, point, kind, fa, fb, md.last_rc);
}

// The attach record, 8 bytes an entry; what follows a password sub-field's type is masked.
void trace_attach(GlobalRequestAnchor* a, uint8_t point, const uint8_t* rec) {
  if (!tracing(a)) return;
  uint8_t copy[256];
  std::memcpy(copy, rec, sizeof copy);
  const uint32_t n = copy[8] > 4 ? 4 : copy[8];
  uint32_t at = 9 + n, end = at + 1 + copy[at];
  for (uint32_t p = at + 1; p < end && p < sizeof copy;) {
    const uint32_t len = copy[p];
    if (len == 0) break;
    if (p + 1 < sizeof copy && copy[p + 1] == 0x01)
      for (uint32_t i = p + 2; i < p + 1 + len && i < sizeof copy; ++i) copy[i] = '*';
    p += 1 + len;
  }
  const uint32_t length = copy[0] == 0 ? 1 : copy[0];
  for (uint32_t i = 0; i < length && i < sizeof copy; i += 8) trace(a, point, 1, copy + i, copy + i + 4);
}

uint8_t* record_of(ConversationBlock* b) { return b->buffer + 8; }
uint32_t buffer_room(ConversationBlock* b) {
  return (uint32_t{b->buffer[1]} << 16 | uint32_t{b->buffer[2]} << 8 | b->buffer[3]) - 8;
}

void clear_transport(ConversationBlock* b) {
  b->xport_function = 0;
  b->xport_kind = 0;
  b->xport_option = 0;
  b->receive_length = 0;
  b->xport_rc = 0;
  b->xport_status = 0;
  b->xport_received = 0;
  b->xport_length = 0;
  b->xport_data = nullptr;
}

uint8_t xport(GlobalRequestAnchor* a, ConversationBlock* b) {
  md.last_rc = a->kj_xport(b);
  return b->xport_rc;
}

uint16_t be16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The name field every send carries: the attach record while it is unsent, then "no attach".
uint8_t* name_field(ConversationBlock* b) {
  if (b->name_field == nullptr) {
    b->name_field = md.attach;
    md.attach[0] = 1;
  }
  return b->name_field;
}

void send(GlobalRequestAnchor* a, ConversationBlock* b) {
  const uint8_t qualifier = b->function == kConvSend2 ? kLast : 0;
  uint8_t* rec = record_of(b);
  clear_transport(b);
  b->xport_function = kXportSendData;
  b->name_field = name_field(b);
  b->xport_data = rec;
  uint32_t first4;
  std::memcpy(&first4, rec, 4);
  trace(a, 5, 1, &b->data_length, &first4);
  uint8_t rc;
  if (b->data_length <= kPieceMax) {
    b->xport_length = b->data_length;
    b->xport_kind = qualifier;
    rc = xport(a, b);
  } else {
    put_be16(rec, 0xFFFF);
    b->xport_length = kPieceMax;
    rc = xport(a, b);
    if (rc == kXportDone) {
      const uint16_t identifier = be16_at(rec + 2);
      b->data_length -= kPieceShift;
      uint8_t* second = rec + kPieceShift;
      put_be16(second, b->data_length);
      put_be16(second + 2, identifier);
      trace(a, 6, 1, &b->data_length, second);
      md.attach[0] = 1;  // the attach went with the first piece
      clear_transport(b);
      b->xport_function = kXportSendData;
      b->xport_data = second;
      b->xport_length = b->data_length;
      b->xport_kind = qualifier;
      rc = xport(a, b);
    }
  }
  if (rc == kXportDone) md.attach[0] = 1;  // later sends carry "no attach"
  if (rc == kXportDone) b->state = b->function == kConvSend2 ? 1 : 2;
  else if (rc == 24 || rc == 27) b->state = 3;
  else if (rc != 28) b->state = 1;
}

void evaluate(ConversationBlock* b) {
  const uint8_t rc = b->xport_rc;
  if (rc == kXportDone) {
    if (b->xport_received == 1 || b->xport_received == 2) b->state = 3;
    if (b->xport_received == 3) b->data_length += b->xport_length;
    switch (b->xport_status) {
      case 1: b->state = 2; break;
      case 2: b->state = 4; break;
      case 3: b->state = 5; break;
      case 4: b->state = 6; break;
      default: b->state = 3; break;
    }
  } else if (rc == kXportKind12) {
    if (b->xport_received == 3) b->data_length += b->xport_length;
    b->state = 1;
  } else if ((rc >= 7 && rc <= 14) || (rc >= 16 && rc <= 21)) {
    b->state = 1;
  } else if (rc >= 22 && rc <= 27) {
    b->state = 3;
  }
}

void receive_once(GlobalRequestAnchor* a, ConversationBlock* b) {
  clear_transport(b);
  b->xport_function = kXportReceive;
  b->xport_kind = kReceiveQualifier;
  b->xport_option = 1;
  const uint32_t room = buffer_room(b);
  b->receive_length = room > b->data_length ? room - b->data_length : 0;
  b->xport_data = record_of(b) + b->data_length;
  trace(a, 7, 1, &b->receive_length, "    ");
  xport(a, b);
  evaluate(b);
}

void end(GlobalRequestAnchor* a, ConversationBlock* b);

void receive(GlobalRequestAnchor* a, ConversationBlock* b) {
  b->data_length = 0;
  receive_once(a, b);
  uint8_t* rec = record_of(b);
  if (b->data_length >= 4 && be16_at(rec) == 0xFFFF) {
    // A record in two pieces: the second one's header lands on the last 4 bytes of the
    // first, which are kept and put back.
    b->data_length -= 4;
    uint8_t kept[4];
    std::memcpy(kept, rec + b->data_length, 4);
    const uint32_t before = b->data_length;
    receive_once(a, b);
    uint8_t* second = rec + before;
    if (b->data_length < before + 4 || be16_at(second) == 0xFFFF) {
      b->response = 1;  // not two pieces as a partner sends them
      end(a, b);
      return;
    }
    std::memcpy(second, kept, 4);
    put_be16(rec, b->data_length);
  } else if (b->xport_rc == kXportDone && b->xport_length == 4 && b->state == 3) {
    receive_once(a, b);
  }
}

void end(GlobalRequestAnchor* a, ConversationBlock* b) {
  const uint8_t qualifier = b->function == kConvEndNormal ? kEndNormal : kEndAbnormal;
  clear_transport(b);
  b->xport_function = kXportEnd;
  b->xport_kind = qualifier;
  const uint8_t rc = xport(a, b);
  if (rc == kXportDone || (rc >= 16 && rc <= 21)) b->state = 1;
}

// The attach record of a new conversation, in the module's area.
void build_attach(GlobalRequestAnchor* a, ConversationBlock* b) {
  uint8_t* r = md.attach;
  std::memset(r, 0, sizeof md.attach);
  static const uint8_t kFixed[7] = {0x05, 0x02, 0xFF, 0x00, 0x03, 0xD1, 0x40};
  std::memcpy(r + 1, kFixed, sizeof kFixed);
  uint32_t n = 0;
  while (n < 4 && b->partner_transaction[n] != ' ' && b->partner_transaction[n] != 0) ++n;
  r[8] = static_cast<uint8_t>(n);
  std::memcpy(r + 9, b->partner_transaction, n);
  uint32_t at = 9 + n;
  uint32_t s = 0;
  // The user id of the caller's context; no password goes: the link is authenticated.
  if (const auto* ctx = static_cast<const uint8_t*>(b->caller_context)) {
    uint32_t u = 0;
    while (u < 8 && ctx[0x0c + u] != ' ' && ctx[0x0c + u] != 0) ++u;
    if (u > 0) {
      r[at + 1] = static_cast<uint8_t>(u + 1);
      r[at + 2] = 0x02;
      std::memcpy(r + at + 3, ctx + 0x0c, u);
      s = u + 2;
    }
  }
  r[at] = static_cast<uint8_t>(s);
  at += 1 + s;
  r[at] = 0x11;
  r[at + 1] = 0x08;
  std::memcpy(r + at + 2, a->area->region_name, 8);
  put_be16(r + at + 10, static_cast<uint32_t>(getpid()));
  if (a->blocks != nullptr && a->blocks->pcb != nullptr)
    std::memcpy(r + at + 12, reinterpret_cast<const uint8_t*>(a->blocks->pcb) + 0x08, 6);
  r[at + 18] = 0x00;
  r[0] = static_cast<uint8_t>(29 + n + s);
  trace_attach(a, 0x96, r);
}

void attach(GlobalRequestAnchor* a, ConversationBlock* b) {
  if (b->state == 0) {
    b->state = 1;
    b->name_field = md.attach;
  }
  if (b->state == 1) build_attach(a, b);
  b->name_field = md.attach;
}

// Reads the partner's attach record: synchronisation level, transaction id, user id.
void read_attach(ConversationBlock* b) {
  const uint8_t* r = md.attach;
  if (r[0] == 1) return;
  if (r[1] != 0x05 || r[2] != 0x02 || r[3] != 0xFF) {
    b->response = 1;
    return;
  }
  if (r[7] == 0x00) b->sync_level = 0;
  else if (r[7] == 0x40) b->sync_level = 1;
  else if (r[7] == 0x80) b->sync_level = 2;
  const uint32_t n = r[8] > 4 ? 4 : r[8];
  std::memset(b->partner_transaction, ' ', 4);
  std::memcpy(b->partner_transaction, r + 9, n);
  const uint32_t at = 9 + r[8];
  const uint32_t s = at < sizeof md.attach ? r[at] : 0;
  auto* ctx = static_cast<uint8_t*>(b->caller_context);
  if (s == 0) {
    if (ctx != nullptr) std::memset(ctx + 0x0c, ' ', 8);
    return;
  }
  // Sub-fields: length (its type and data), type, data. A password is skipped.
  for (uint32_t p = at + 1; p < at + 1 + s && p + 1 < sizeof md.attach;) {
    const uint32_t len = r[p];
    if (len == 0 || p + 1 + len > sizeof md.attach) break;
    if (r[p + 1] == 0x02 && ctx != nullptr) {
      std::memset(ctx + 0x0c, ' ', 8);
      std::memcpy(ctx + 0x0c, r + p + 2, len - 1 > 8 ? 8 : len - 1);
    }
    p += 1 + len;
  }
}

void accept(GlobalRequestAnchor* a, ConversationBlock* b) {
  std::memset(&md.session, 0, sizeof md.session);
  std::memcpy(md.session.key, b->partner_id + 4, 4);
  std::memset(md.session.key + 4, ' ', 4);
  md.session.function = kTmpSessions;
  md.session.operation = kOpSpecial;
  md.session.extension = b;
  md.last_rc = a->kj_tmp(&md.session);
  if (md.session.result != 0) {
    b->function = kConvEndError;
    end(a, b);
    b->response = 1;
    return;
  }
  b->name_field = md.attach;
  md.attach[0] = 1;
  b->state = 3;
  b->conversation_type = 2;
  clear_transport(b);
  b->xport_function = kXportTakeAttach;
  const uint8_t rc = xport(a, b);
  if (rc != kXportDone) b->response = rc;
  trace_attach(a, 0x97, md.attach);
  read_attach(b);
  md.attach[0] = 1;  // what this side sends carries no attach
}

void step(GlobalRequestAnchor* a, ConversationBlock* b) {
  const uint8_t f = b->function;
  switch (b->state) {
    case 2:
      if (f == kConvSendReceive) {
        b->name_field = md.attach;
        md.attach[0] = 1;
        send(a, b);
        if (b->xport_rc == kXportDone) receive(a, b);
      } else if (f == kConvReceive) {
        receive(a, b);
      } else if (f == kConvSend || f == kConvSend2) {
        send(a, b);
      } else if (f == kConvEnd || f == kConvEndError || f == kConvEndNormal) {
        end(a, b);
      } else {
        b->response = 1;
      }
      return;
    case 3:
      if (f == kConvReceive) receive(a, b);
      else if (f == kConvEndError) end(a, b);
      else b->response = 1;
      return;
    case 4: case 5: case 6: case 7: case 8: case 9: case 10:
      end(a, b);
      b->response = 1;
      return;
    default:
      if (f == kConvSendReceive || f == kConvSend) {
        attach(a, b);
        send(a, b);
        if (f == kConvSendReceive && b->xport_rc == kXportDone) receive(a, b);
      } else if (f == kConvAccept) {
        accept(a, b);
      } else {
        b->response = 1;
      }
  }
}

}  // namespace
}  // namespace qrv

QRV_EXPORT int32_t QRVEQKN1(void* anchor, void* conversation) {
  using namespace qrv;
  GlobalRequestAnchor* a = anchor_of(anchor);
  auto* b = static_cast<ConversationBlock*>(conversation);
  if (a == nullptr || b == nullptr || a->kj_xport == nullptr || a->kj_tmp == nullptr ||
      a->area == nullptr) {
    if (b != nullptr) b->response = 1;
    return 1;
  }
  const uint8_t entry_b[4] = {b->function, b->state, b->conversation_type, b->sync_level};
  trace(a, 0, 3, &b->session_id, entry_b);
  if (b->buffer == nullptr && b->function != kConvAccept && b->function != kConvEnd &&
      b->function != kConvEndError && b->function != kConvEndNormal) {
    b->response = 1;
  } else {
    step(a, b);
  }
  if (b->state == 1) b->state = 0;
  uint8_t exit_a[4] = {static_cast<uint8_t>(b->response >> 8), static_cast<uint8_t>(b->response), ' ', ' '};
  const uint8_t exit_b[4] = {static_cast<uint8_t>(b->data_length), static_cast<uint8_t>(b->data_length >> 8),
                             static_cast<uint8_t>(b->data_length >> 16), b->state};
  trace(a, 1, 4, exit_a, exit_b);
  return md.last_rc;
}
