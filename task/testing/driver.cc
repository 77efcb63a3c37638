/*
 * Carries out single test commands on the current harness's ExecVector. test_driver first clears
 * the response, action and abend status left by the last call, so that a case sets just what it
 * needs. The cases that start a program locate it, then fill in a control record and the start
 * fields; others mark levels through their actions, or set handlers or an abend. A nonzero
 * response or abend status, or vector_always, finally leads to the Vectc slot, whose result is
 * returned; otherwise the result is 0.
 */
#include "task/testing/driver.h"

#include <cstring>

#include "task/records/eib_fields.h"
#include "task/records/exec_vector.h"
#include "task/records/task_services.h"
#include "task/testing/harness.h"

namespace qrv {
namespace {

ExecVector* vector_of() { return &current_harness()->vector(); }

const uint8_t* arg(void** args, int n) {
  const auto* a0 = static_cast<const vosk_arg0*>(args[0]);
  // Bits count from the left: n = 1 tests X'80' of byte 0, n = 9 tests X'80' of byte 1. n must be
  // at least 1; an absent argument gives null.
  const bool present = a0->opt[(n - 1) / 8] & (0x80 >> ((n - 1) % 8));
  return present ? static_cast<const uint8_t*>(args[n]) : nullptr;
}

// Locates `name` (function 2); false gives PGMIDERR.
bool locate(ExecVector& v, const uint8_t* name) {
  std::memcpy(v.pc.name, name, 8);
  v.pc.function = kPcProgram;
  v.pc.kind = 0;
  slot<Slot::Pcpvr>(v)();
  if (v.pc.result == kPcFound) return true;
  // The caller leaves its case on false, and this nonzero response then takes test_driver to
  // Vectc.
  set_eib_resp(v.eib, 27);
  v.eib->eibrcode[0] = 0x01;
  return false;
}

void pass_area(ExecVector& v, vosk_control* record, void** args) {
  const uint8_t* len = arg(args, 2);
  const uint8_t* area = arg(args, 3);
  record->next_area = const_cast<uint8_t*>(area);
  set_eib_calen(v.eib, area != nullptr && len != nullptr ? vosk_be16(len) : 0);
}

// Works from the top down to the first level of another depth and stops there: for depths 2, 2, 1
// the actions become 0, VOSK_ACTION_NEXT, 0.
void unwind(ExecVector& v) {
  ProgramLevel* top = v.top;
  top->set_action(0);
  for (ProgramLevel* l = top->previous; l != nullptr; l = l->previous) {
    if (l->depth != top->depth) {
      l->set_action(0);
      break;
    }
    l->set_action(VOSK_ACTION_NEXT);
  }
}

}  // namespace

int32_t test_driver(void** args) {
  ExecVector& v = *vector_of();
  const auto* a0 = static_cast<const vosk_arg0*>(args[0]);
  const uint16_t fn = vosk_be16(a0->fn);
  std::memcpy(v.eib->eibfn, a0->fn, 2);
  std::memset(v.eib->eibrcode, 0, 6);
  set_eib_resp(v.eib, 0);
  v.attention_wanted = 0;
  v.abend_status = 0;
  v.exempt = 0;
  ProgramLevel* top = v.top;
  vosk_control* record = top->control;
  record->action[0] = record->action[1] = 0;
  // Set by a case that must reach Vectc even with response 0 and no abend status.
  bool vector_always = false;

  switch (fn) {
    case 0x0E02:
    case 0x0EF2: {
      if (!locate(v, arg(args, 1))) break;
      pass_area(v, record, args);
      v.keeping = a0->opt[3];
      v.start_kind = fn == 0x0E02 ? kStartLink : kStartCall;
      if (const uint8_t* again = arg(args, 4)) {
        v.start_kind = kStartReenter;
        v.kept_predecessor = v.logical;
        v.reenter = nullptr;
        // kept_predecessor trails k by one, so a match on the first kept level leaves it at
        // v.logical; without a match reenter stays null.
        for (ProgramLevel* k = v.logical->kept; k != nullptr; v.kept_predecessor = k, k = k->kept) {
          if (std::memcmp(k->name, again, 8) == 0) {
            v.reenter = k;
            break;
          }
        }
      }
      std::memcpy(v.starting, arg(args, 1), 8);
      record->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
      // The low byte of the big-endian action; the high byte was cleared above.
      record->action[1] = VOSK_ACTION_NEXT;
      break;
    }
    case 0x0E04: {
      if (!locate(v, arg(args, 1))) break;
      // The level under the current logical level receives the next program, so the loop marks the
      // levels above it and stops short of base itself.
      ProgramLevel* base = v.logical->previous;
      for (ProgramLevel* l = top; l != nullptr && l != base; l = l->previous) {
        l->set_action(VOSK_ACTION_NEXT);
      }
      pass_area(v, base->control, args);
      // The caller's module goes away before the next program runs: the area is copied
      // into task storage (class X'D7') as the transfer command does.
      if (void* given = base->control->next_area) {
        // pass_area has just set this length, so it must run before the copy.
        const uint16_t n = vosk_be16(v.eib->eibcalen);
        void* copy = v.services->storage_get(n, 0xD7);
        if (copy != nullptr) std::memcpy(copy, given, n);
        base->control->next_area = copy;
      }
      base->control->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
      base->set_action(VOSK_ACTION_NEXT);
      v.cancel_mode = a0->opt[3];
      // Zero leaves the flag as it was.
      if (a0->opt[4] != 0) v.logical->keep_loaded = a0->opt[4];
      v.keeping = 0;
      v.start_kind = kStartTransfer;
      std::memcpy(v.starting, arg(args, 1), 8);
      break;
    }
    case 0x0E08:
      unwind(v);
      break;
    case 0x0E0E:
      if (const uint8_t* label = arg(args, 2)) {
        // Skips the first two bytes of the argument; a label uses two bytes of the target, and the
        // other six keep their old content.
        std::memcpy(top->handlers.abend_target, label + 2, 2);
        top->handlers.abend_kind = kExitLabel;
      } else {
        std::memcpy(top->handlers.abend_target, arg(args, 1), 8);
        top->handlers.abend_kind = 1;
      }
      top->handlers.abend_state = kExitActive;
      break;
    case 0x0204:
    case 0x0206: {
      const uint16_t n = vosk_be16(arg(args, 1));
      const uint16_t value = vosk_be16(arg(args, 2));
      // Numbers above 100 share the last slot: n = 255 sets slot 100.
      if (fn == 0x0204) top->set_condition_slot(n > 100 ? 100 : n, value);
      else top->set_attention_slot(n, value);
      break;
    }
    case 0x0E0C:
      std::memcpy(v.abend_code, arg(args, 1), 4);
      v.abend_status = kAbendUser;
      break;
    case kDriveSetResp: {
      set_eib_resp(v.eib, vosk_be32(arg(args, 1)));
      if (const uint8_t* aid = arg(args, 2)) v.eib->eibaid = *aid;
      v.exempt = a0->opt[3];
      v.attention_wanted = a0->opt[4];
      v.abend_status = a0->opt[5];
      if (const uint8_t* code = arg(args, 3)) std::memcpy(v.abend_code, code, 4);
      vector_always = true;
      break;
    }
    default:
      // EIBRESP 1 is ERROR, so an unknown function goes through Vectc as well.
      set_eib_resp(v.eib, 1);
      break;
  }
  // As the program control commands: condition vectoring only for a condition or an abend.
  if (vector_always || v.abend_status != 0 || eib_resp(v.eib) != 0) return slot<Slot::Vectc>(v)();
  return 0;
}

}  // namespace qrv
