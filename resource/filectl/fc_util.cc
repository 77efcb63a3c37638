/*
 * Wraps the calls that reach outside the organisation code: the definition lock, the trace, the
 * record file handler, and the writing of answers into the EIB. Answers pass through respond,
 * which fills RESP, RESP2 and the first EIBRCODE byte, so a later answer replaces an earlier one,
 * while clear also resets the reason bytes behind it. Locking and unlocking share one request
 * loop.
 */
#include "resource/filectl/fc_util.h"

#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/trace.h"

namespace qrv::fc {

namespace {

bool enqueue(GlobalRequestAnchor* anchor, const void* entry, uint8_t op,
             const std::function<void()>* serve = nullptr) {
  uint8_t name[4];
  // The key is the low 32 bits of the address, so lock and unlock must be given the same entry.
  store_be32(name, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry)));
  TmpRequest r{};
  for (;;) {
    r.function = kTmpEnqueue;
    r.operation = op;
    r.entry = name;
    r.key_class = 4;
    anchor->kj_tmp(&r);
    // Without a serve function the first answer is final, whatever it is.
    if (r.result != kTmpAnswersDue || serve == nullptr) return r.result == kTmpDone;
    // Still in line (the waiter is at +0x10): serve, then wait on in the same place.
    (*serve)();
  }
}

}  // namespace

bool lock_definition(GlobalRequestAnchor* anchor, const void* entry,
                     const std::function<void()>& serve) {
  return enqueue(anchor, entry, kOpEnqUowServe, &serve);
}

void unlock_definition(GlobalRequestAnchor* anchor, const void* entry) {
  enqueue(anchor, entry, kOpDeqUow);
}

void View::trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, const void* ab8) const {
  if (on != 1 || anchor == nullptr || anchor->kj_trace == nullptr) return;
  TraceEntry e = make_trace(type, point, kind, ab8);
  anchor->kj_trace(&e);
}

void View::trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, uint32_t a,
                 uint32_t b) const {
  uint8_t ab[8];
  set_be32(ab, a);
  set_be32(ab + 4, b);
  trace(on, type, point, kind, ab);
}

void View::respond(const Response& r) const {
  vosk_set_be32(eib->eibresp, r.resp);
  vosk_set_be32(eib->eibresp2, r.resp2);
  eib->eibrcode[0] = r.rcode;
}

void View::invreq(uint32_t resp2) const { respond({kRespInvreq, resp2, 0x08}); }
void View::lengerr(uint32_t resp2) const { respond({kRespLengerr, resp2, 0xE1}); }

void View::illogic_reason(const char* reason) const {
  respond({kRespIllogic, 110, 0x02});
  // Copies exactly five characters into bytes 1 to 5, so a shorter text may not be passed.
  if (reason != nullptr) std::memcpy(eib->eibrcode + 1, reason, 5);
}

void View::illogic_code(const char code[2]) const {
  respond({kRespIllogic, 110, 0x02});
  eib->eibrcode[1] = static_cast<uint8_t>(code[0]);
  eib->eibrcode[2] = static_cast<uint8_t>(code[1]);
}

void View::clear() const {
  vosk_set_be32(eib->eibresp, 0);
  vosk_set_be32(eib->eibresp2, 0);
  std::memset(eib->eibrcode, 0, 6);
}

void fh(const View& view, uint16_t op, rfh::ControlBlock* cb) {
  // Read once, so the handler call gets both trace entries or neither.
  const uint8_t on = view.file_switch();
  if (on == 1) {
    uint8_t ab[8];
    set_be32(ab, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cb)));
    ab[4] = cb->open_mode;
    ab[5] = cb->flags24;
    ab[6] = cb->flags25;
    ab[7] = cb->reserved_93[0];
    view.trace(on, 0xC8, 0, 1, ab);
  }
  rfh::call(op, cb);
  if (on == 1) {
    uint8_t ab[8];
    set_be32(ab, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cb)));
    set_be16(ab + 4, op);
    // The status exists only after the call, so it appears in the second entry; the first shows
    // the open mode and flags going in.
    ab[6] = static_cast<uint8_t>(cb->status[0]);
    ab[7] = static_cast<uint8_t>(cb->status[1]);
    view.trace(on, 0xC8, 0xFF, 1, ab);
  }
}

}  // namespace qrv::fc
