/*
 * Takes one command from the application's argument list to its routine and back. run_command
 * copies argument zero through command_of, serves queued participant work, clears the response
 * state and calls the routine, which reports through condition() and system_abend(). Neither of
 * these leaves the routine: they only fill the EIB and the vector, which must be set before
 * condition vectoring is called. Presence flags and abend state live in the shared ExecVector, not
 * in the Command.
 */
#include "task/records/command_frame.h"

#include "global/records/tmp_records.h"
#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "task/records/dispatcher.h"

namespace qrv {

void Command::condition(uint32_t resp, uint8_t rcode, int64_t resp2) {
  vosk_set_be32(eib->eibresp, resp);
  eib->eibrcode[0] = rcode;
  // Being signed and 64 bits wide, resp2 can carry every 32-bit value and still use -1 for none;
  // EIBRESP2 then keeps what it had, 0 after the reset in run_command.
  if (resp2 >= 0) vosk_set_be32(eib->eibresp2, static_cast<uint32_t>(resp2));
}

void Command::system_abend(const char code[4]) {
  v->abend_status = kAbendSystem;
  std::memcpy(v->abend_code, code, 4);
}

void Command::trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind,
                    const void* ab8) const {
  if (on != 1 || anchor == nullptr || anchor->kj_trace == nullptr) return;
  TraceEntry e = make_trace(type, point, kind, ab8);
  anchor->kj_trace(&e);
}

void Command::trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, const void* a4,
                    const void* b4) const {
  uint8_t ab[8];
  std::memcpy(ab, a4, 4);
  std::memcpy(ab + 4, b4, 4);
  trace(on, type, point, kind, ab);
}

void Command::trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, uint32_t a,
                    uint32_t b) const {
  uint8_t ab[8];
  store_be32(ab, a);
  store_be32(ab + 4, b);
  trace(on, type, point, kind, ab);
}

void Command::from_app(const void* in, void* out, std::size_t n) const {
  if (ebcdic()) {
    ebcdic_to_latin1(in, out, n);
  } else if (in != out) {
    std::memmove(out, in, n);
  }
}

void Command::to_app(const void* in, void* out, std::size_t n) const {
  if (ebcdic()) {
    latin1_to_ebcdic(in, out, n);
  } else if (in != out) {
    std::memmove(out, in, n);
  }
}

Command command_of(ExecVector* v, void** args) {
  Command c;
  c.v = v;
  c.anchor = v->anchor;
  c.block = c.anchor != nullptr ? c.anchor->blocks : nullptr;
  c.pcb = c.block != nullptr ? c.block->pcb : nullptr;
  c.area = vector_area(*v);
  c.eib = v->eib;
  c.args = args;
  std::memcpy(&c.a0, args[0], sizeof c.a0);
  c.fn = vosk_be16(c.a0.fn);
  return c;
}

int32_t run_command(ExecVector* v, void** args, const CommandStyle& style,
                    CommandRoutine routine) {
  // Returns before anything is written: command_of follows v and args[0] unchecked, and the reset
  // below writes through the EIB pointer.
  if (v == nullptr || args == nullptr || args[0] == nullptr || v->eib == nullptr) return 0;
  Command c = command_of(v, args);

  uint8_t ab[8] = {'A', 'P', c.a0.fn[0], c.a0.fn[1]};
  std::memcpy(ab + 4, &c.a0.opt[3], 4);
  c.trace(c.sw(style.entry_switch), 0xE0, 0, kKindEntry, ab);
  uint8_t a[4] = {c.a0.opt[0], c.a0.opt[1], c.a0.fn[0], c.a0.opt[2]};
  c.trace(c.sw(style.entry_switch), 0xE0, 1, kKindData, a, &v->top);

  // Participant work queued for this process is served before the command's own.
  if (c.anchor != nullptr) c.rc = serve_participants(c.v, c.rc);

  // Reset after the participant work, so nothing a component entry left in these fields reaches
  // this command.
  std::memcpy(c.eib->eibfn, c.a0.fn, 2);
  std::memset(c.eib->eibrcode, 0, 6);
  vosk_set_be32(c.eib->eibresp, 0);
  vosk_set_be32(c.eib->eibresp2, 0);
  const uint8_t o3 = c.a0.opt[2];
  v->attention_wanted = 0;
  v->abend_status = kAbendNone;
  // An o3 of X'2A' gives command_flags 5 (X'15' cut to four bits) and exempt 1, and leaves the
  // other two flags 0.
  v->command_flags = (o3 >> 1) & 0x0F;
  v->exempt = (o3 & 0x20) ? 1 : 0;
  v->flag_29a = (o3 & 0x40) ? 1 : 0;
  v->flag_29b = (o3 & 0x01) ? 1 : 0;
  for (int n = 0; n < 16; ++n) {
    // Bits count from the left: X'A0' in option byte 1 marks arguments 1 and 3, X'80' in byte 2
    // marks argument 9.
    v->present[n] = (c.a0.opt[n / 8] & (0x80 >> (n % 8))) ? 1 : 0;
  }

  NoArgEntry vectc = slot<Slot::Vectc>(*v);
  // The refused form skips both the routine and the exit trace.
  if (o3 & 0x80) {
    c.system_abend("FUNC");
    return vectc != nullptr ? vectc() : 0;
  }

  routine(c);
  if (c.finished) return c.rc;

  int32_t rc = c.rc;
  const bool vector = !style.vector_on_condition_only || v->abend_status == kAbendSystem ||
                      vosk_be32(c.eib->eibresp) != 0;
  if (vector && vectc != nullptr) rc = vectc();

  // Built after vectoring, from the low-order halves of the big-endian words. In the basic style,
  // INVREQ (16) with resp2 3 gives 'EX', 00 10, 00 03, E0 00 if vectoring leaves the EIB alone.
  uint8_t x[8] = {static_cast<uint8_t>(style.exit_tag[0]), static_cast<uint8_t>(style.exit_tag[1]),
                  c.eib->eibresp[2], c.eib->eibresp[3]};
  if (style.exit_rcode4) {
    std::memcpy(x + 4, c.eib->eibrcode, 4);
  } else {
    x[4] = c.eib->eibresp2[2];
    x[5] = c.eib->eibresp2[3];
    x[6] = c.eib->eibrcode[0];
    x[7] = c.eib->eibrcode[1];
  }
  c.trace(c.sw(style.exit_switch), style.exit_type, style.exit_point, style.exit_kind, x);
  return rc;
}

}  // namespace qrv
