// Condition vectoring: KJXVECTC and the abend search.
#include <cstring>

#include "platform/codeset/codeset.h"
#include "task/qrveuser/user.h"
#include "task/records/conditions.h"
#include "task/records/eib_fields.h"

namespace qrv {
namespace {

uint16_t condition_action(const ExecVector& v, const ProgramLevel& top) {
  const uint32_t resp = eib_resp(v.eib);
  const int index = resp <= 98 ? static_cast<int>(resp) + 1 : resp == 255 ? kNotpossSlot : kErrorSlot;
  uint16_t action = top.condition_slot(index);
  if (action == 1) action = top.condition_slot(kErrorSlot);
  return action;
}

// 0 when the attention key is not handled (condition vectoring decides then).
uint16_t attention_action(const ExecVector& v, const ProgramLevel& top) {
  uint8_t b = v.eib->eibaid;
  if (top.ebcdic == 1) b = ebcdic_to_latin1(b);
  const AidKey* key = find_aid(b);
  if (key == nullptr) return 0;
  uint16_t action = top.attention_slot(key->number);
  if (action == 0 && key->fallback == kAidFallsBack) {
    for (int i = kAidCount - 1; i >= 0; --i) {
      if (kAidKeys[i].fallback == kAidAnykey) {
        action = top.attention_slot(kAidKeys[i].number);
        break;
      }
    }
  }
  return action;
}

// The exit program of `exit` takes over: true when KJXPCPVR located it and the levels are
// marked; false leaves everything as it was (the exit then only counts as used).
bool abend_program_transfer(ExecVector& v, ProgramLevel* exit, int32_t* rc) {
  NoArgEntry pcpvr = slot<Slot::Pcpvr>(v);
  ProgramLevel* logical = exit->logical;
  ProgramLevel* below = logical != nullptr ? logical->previous : nullptr;
  if (pcpvr == nullptr || below == nullptr) return false;
  std::memcpy(v.pc.name, exit->handlers.abend_target, 8);
  v.pc.kind = 0;
  v.pc.function = kPcProgram;
  const int32_t code = pcpvr();
  if (rc != nullptr) *rc = code;
  if (v.pc.result != kPcFound) return false;
  // Every level from the top down to the exit's logical level unwinds.
  for (ProgramLevel* l = v.top; l != nullptr; l = l->previous) {
    l->set_action(VOSK_ACTION_NEXT);
    if (l == logical) break;
  }
  set_eib_calen(v.eib, 0);
  below->control->next_area = nullptr;
  v.start_kind = kStartTransfer;
  std::memcpy(v.starting, v.pc.name, 8);
  below->control->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
  below->set_action(VOSK_ACTION_NEXT);
  return true;
}

}  // namespace

void abend_search(ExecVector& v, ProgramLevel* level, int32_t* rc) {
  for (ProgramLevel* l = level; l != nullptr; l = l->previous) {
    uint16_t action = VOSK_ACTION_ABEND;
    bool ended = false;
    if (v.abend_status != kAbendSystem && l->handlers.abend_state == kExitActive) {
      l->handlers.abend_state = kExitUsed;
      if (l->handlers.abend_kind == kExitLabel) {
        action = load_be16(l->handlers.abend_target);
        ended = true;
      } else if (abend_program_transfer(v, l, rc)) {
        return;
      }
      // An exit program that is not found counts as used; the search goes on below.
    }
    l->set_action(action);
    if (ended || l->depth == 0) return;
  }
}

}  // namespace qrv

using namespace qrv;

// Returns the code of its last inner call: the exit trace, KJXPCPVR for an exit program,
// the entry trace; 0 when it made none.
int32_t KJXVECTC_entry() {
  ExecVector* vp = user_state().vector;
  if (vp == nullptr || vp->top == nullptr || vp->eib == nullptr) return 0;
  ExecVector& v = *vp;
  ProgramLevel& top = *v.top;
  int32_t rc = 0;
  trace_task(v, 0xC1, 3, top.name, top.name + 4, &rc);

  uint16_t action = VOSK_ACTION_CONTINUE;
  switch (v.abend_status) {
    case kAbendUser:
      action = VOSK_ACTION_ABEND;
      set_text(v.condition_name, "USER ABEND");
      break;
    case kAbendSystem:
      action = VOSK_ACTION_ABEND;
      set_text(v.condition_name, "SYSTEM ABEND");
      break;
    default:
      if (v.exempt == 1) {
        action = VOSK_ACTION_CONTINUE;
      } else {
        if (v.attention_wanted == 1) action = attention_action(v, top);
        if (action == 0) action = condition_action(v, top);
        if (action == VOSK_ACTION_ABEND) v.abend_status = kAbendCondition;
      }
      std::memset(v.abend_code, ' ', 4);
      std::memset(v.condition_name, ' ', 16);
      break;
  }

  if (action != VOSK_ACTION_ABEND) {
    top.set_action(action);
    v.abend_status = kAbendNone;
  } else {
    if (v.abend_status == kAbendCondition) {
      condition_abend(eib_resp(v.eib), v.abend_code, v.condition_name);
    }
    static const char kZeros[4] = {};
    if (std::memcmp(v.first_abend, kZeros, 4) == 0 || std::memcmp(v.first_abend, "    ", 4) == 0) {
      std::memcpy(v.first_abend, v.abend_code, 4);
    }
    abend_search(v, &top, &rc);
  }
  trace_task(v, 0xC2, 4, v.abend_code, v.eib->eibresp, &rc);
  return rc;
}

namespace qrv {

int32_t unsupported_command(void** args) {
  ExecVector* v = user_state().vector;
  if (v == nullptr || v->eib == nullptr) return 0;
  if (args != nullptr && args[0] != nullptr) {
    std::memcpy(v->eib->eibfn, static_cast<const vosk_arg0*>(args[0])->fn, 2);
  }
  std::memset(v->eib->eibrcode, 0, sizeof v->eib->eibrcode);
  set_eib_resp(v->eib, 0);
  std::memset(v->eib->eibresp2, 0, sizeof v->eib->eibresp2);
  v->attention_wanted = 0;
  v->exempt = 0;
  v->abend_status = kAbendSystem;
  std::memcpy(v->abend_code, "FUNC", 4);
  return KJXVECTC_entry();
}

}  // namespace qrv
