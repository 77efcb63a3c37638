/*
 * Runs the life of a conversation with another system's mirror for the exits of this module. A
 * request is begun by mirror_conversation, grown by put, completed and exchanged by send_receive,
 * whose reply replaces it in the same buffer, and finished by end_conversation. QRVEXFPF must have
 * stored the vector first, since the Exit constructor reads through it. That vector and a single
 * session request block are module-wide state.
 */
#include "intercomm/qrvexfpf/exits.h"
#include "intercomm/qrvexfpf/qrvexfpf.h"

#include <cstring>

#include "global/records/region_area.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "intercomm/common/intercomm_trace.h"
#include "platform/codeset/codeset.h"
#include "task/records/task_services.h"

namespace qrv::xfpf {
namespace {

constexpr uint8_t kAttachHeader[9] = {0x0D, 0x85, 0x02, 0x02, 0x01, 0x02, 0x00, 0x00, 0x04};

struct ModuleData {
  ExecVector* vector = nullptr;
  TmpRequest request{};
  TraceEntry trace{};
};
ModuleData md;

}  // namespace

ExecVector*& kept_vector() { return md.vector; }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Exit::Exit(void** list)
    : v(md.vector),
      a(md.vector->anchor),
      eib(md.vector->eib),
      args(list),
      a0(static_cast<const uint8_t*>(list[0])) {}

void Exit::resp(uint32_t r) const {
  eib->eibresp[0] = static_cast<uint8_t>(r >> 24);
  eib->eibresp[1] = static_cast<uint8_t>(r >> 16);
  eib->eibresp[2] = static_cast<uint8_t>(r >> 8);
  eib->eibresp[3] = static_cast<uint8_t>(r);
}

// Reads back whatever the EIB holds, so when an exit set no condition this is the value from
// before the call.
uint32_t Exit::resp() const { return vosk_be32(eib->eibresp); }

void Exit::trace(uint8_t point, uint8_t kind, const void* fa, const void* fb) const {
  intercomm_trace(a, &md.trace, kTraceType, point, kind, fa, fb, 0);
}

ConversationBlock* mirror_conversation(ExecVector* v, const void* sysid) {
  GlobalRequestAnchor* a = v->anchor;
  TmpRequest& r = md.request;
  std::memset(&r, 0, sizeof r);
  if (sysid != nullptr) std::memcpy(r.key, sysid, 4);
  std::memcpy(r.key + 4, v->ebcdic == 1 ? "CVMI" : "CPMI", 4);
  r.operation = kOpSpecial;
  r.function = kTmpSessions;
  if (a->kj_tmp == nullptr) {
    r.result = 1;
  } else {
    a->kj_tmp(&r);
  }
  auto* b = static_cast<ConversationBlock*>(r.extension);
  if (r.result != kTmpDone || a->intersystem_buffer == nullptr || b == nullptr) return nullptr;
  if (b->buffer == nullptr) b->buffer = static_cast<uint8_t*>(a->intersystem_buffer);
  uint8_t* rec = b->buffer + 8;
  // State 0 is a new conversation: 4 bytes are left for the record header, then come the 9-byte
  // attach header and the 4-byte transaction name, so 4 + 9 + 4 = 17. Otherwise only the 4 header
  // bytes are counted.
  if (b->state == 0) {
    std::memcpy(rec + 4, kAttachHeader, sizeof kAttachHeader);
    latin1_to_ebcdic(r.key + 4, rec + 13, 4);
    // Kept in EBCDIC because KJXSYNCX compares it with its own EBCDIC names to recognise a mirror.
    std::memcpy(b->partner_transaction, rec + 13, 4);
    b->data_length = 17;
  } else {
    b->data_length = 4;
  }
  return b;
}

uint32_t request_room(const ConversationBlock* b) { return record_room(b->buffer); }

// On false no block is set, so put, length and reply must not be used.
bool Exit::conversation() {
  ConversationBlock* b = mirror_conversation(v, has(7) ? arg(7) : nullptr);
  if (b == nullptr) {
    resp(kRespSysiderr);
    return false;
  }
  conv_ = b;
  room_ = record_room(b->buffer);
  full_ = false;
  return true;
}

bool Exit::put(const void* data, size_t n) {
  // Once a piece is refused, all later ones are too, even if they would fit, so no request has a
  // gap. With room 100 and 95 bytes used, 6 more are refused, and so are 2 after them.
  if (full_ || conv_->data_length + n > room_) {
    full_ = true;
    return false;
  }
  // Callers pass null for an absent argument with length 0, which memcpy must not be given.
  if (n > 0) std::memcpy(conv_->buffer + 8 + conv_->data_length, data, n);
  conv_->data_length += static_cast<uint32_t>(n);
  return true;
}

bool Exit::send_receive() {
  uint8_t* rec = conv_->buffer + 8;
  // The length is known only now, and it includes these 4 bytes: 300 is stored as 01 2C.
  rec[0] = static_cast<uint8_t>(conv_->data_length >> 8);
  rec[1] = static_cast<uint8_t>(conv_->data_length);
  rec[2] = 0x12;
  rec[3] = 0xF2;
  conversation_step(a, conv_, kConvSendReceive);
  // A conversation that the partner or a lost link ended (state 0 or 1) brought no answer:
  // the system cannot be reached, as when the step itself fails.
  if (conv_->response != 0 || conv_->state < 2) {
    resp(kRespSysiderr);
    return false;
  }
  // What came back must fit the buffer it came into.
  if (conv_->data_length > room_) conv_->data_length = room_;
  return true;
}

uint8_t* Exit::set_storage(uint32_t n) const {
  if (v->services == nullptr) return nullptr;
  auto* p = static_cast<uint8_t*>(v->services->storage_get(n, kTypeSetStorage));
  RegionArea* area = vector_area(*v);
  if (area != nullptr && area->storage_trace == 1 && a->kj_trace != nullptr) {
    uint8_t ab[8];
    // The trace holds only the low 32 bits of the address.
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    std::memcpy(ab, &address, 4);
    std::memcpy(ab + 4, &n, 4);
    TraceEntry t{};
    t.record = 2;
    t.type = 0x83;
    t.point = p != nullptr ? 0x02 : 0x01;
    t.kind = p != nullptr ? 1 : 9;
    std::memcpy(t.a, ab, 4);
    std::memcpy(t.b, ab + 4, 4);
    a->kj_trace(&t);
  }
  return p;
}

void end_conversation(ExecVector* v, ConversationBlock* b, bool normal) {
  GlobalRequestAnchor* a = v->anchor;
  conversation_end(a, b, normal);
  TmpRequest& r = md.request;
  // Clears what the last session request left; b stays usable because it is held separately.
  std::memset(&r, 0, sizeof r);
  r.entry = b->session;
  r.operation = kOpGiveBack;
  r.function = kTmpSessions;
  if (a->kj_tmp != nullptr) a->kj_tmp(&r);
  if (!normal) {
    // Replaces any condition set earlier; EIBRESP is big-endian, so the code goes in the last
    // byte.
    std::memset(v->eib->eibresp, 0, 4);
    v->eib->eibresp[3] = kRespError;
  }
}

// The out area needs the full width, as trimming follows conversion. "AB" padded to 4 becomes C1
// C2 40 40 and gives 2; an all-blank name gives 0.
size_t ebcdic_name(const void* text, size_t width, uint8_t* out) {
  latin1_to_ebcdic(text, out, width);
  while (width > 0 && (out[width - 1] == 0x40 || out[width - 1] == 0)) --width;
  return width;
}

}  // namespace qrv::xfpf

using namespace qrv;

int32_t QRVEXFPF(ExecVector* v) {
  if (v == nullptr || v->pc.function == kTerminationCall) return 0;
  xfpf::kept_vector() = v;
  set_slot<Slot::Filex>(*v, KJXFILEX);
  set_slot<Slot::Tstdx>(*v, KJXTSTDX);
  set_slot<Slot::Schdx>(*v, KJXSCHDX);
  // KJXSYNCX is called with one conversation block, not an argument list.
  v->slots[static_cast<int>(Slot::Syncx)] = reinterpret_cast<vosk_proc>(&KJXSYNCX);
  return 0;
}
