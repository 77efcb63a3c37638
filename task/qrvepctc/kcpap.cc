// KJXKCPAP, the program and task control command entry, and KJXKCPIN, its participant entry.
#include "global/trace.h"
#include "task/qrvepctc/locate.h"
#include "task/qrvepctc/pctc.h"

namespace qrv {
namespace {

// Routes program and task control requests to their routines and handles participant elements sent
// to task control. The command entry runs the dispatcher on the vector kept in pc_state, and the
// action and result are reset before each routine, so a routine that starts nothing leaves the
// current program continuing. The participant entry uses the same vector but bypasses the
// dispatcher.
void dispatch(Command& c) {
  c.v->top->set_action(VOSK_ACTION_CONTINUE);
  c.v->pc.result = 0;
  switch (c.fn) {
    case 0x0E08: return_command(c); break;
    case 0x0E04: transfer_command(c); break;
    case 0x0E02: link_command(c); break;
    case 0x0EF2: call_command(c); break;
    case 0x0EF8: internal_return(c); break;
    case 0x1808: page_handoff(c); break;
    case 0x0E06: load_command(c); break;
    case 0x0E0A: release_command(c); break;
    case 0x1204:
    case 0x1206: enqueue_command(c); break;
    case 0x1208: suspend_command(c); break;
    case 0x5E06: noop_command(c); break;
    // These two codes abend the task, while a code not listed here only sets a condition the
    // program can handle.
    case 0x5E22:
    case 0x5E32: c.system_abend("FUNC"); break;
    default: c.condition(kRespError, 0); break;
  }
}

// Nothing is traced unless the region's participant switch is exactly 1 and a trace entry is
// present.
void trace_participant(const ExecVector& v, uint8_t point, uint8_t kind, const void* ab8) {
  GlobalRequestAnchor* a = v.anchor;
  RegionArea* area = vector_area(v);
  if (area == nullptr || area->participant_trace != 1 || a->kj_trace == nullptr) return;
  TraceEntry e = make_trace(0x43, point, kind, ab8);
  a->kj_trace(&e);
}

}  // namespace
}  // namespace qrv

using namespace qrv;

int32_t KJXKCPAP_entry(void** args) {
  return run_command(pc_state().vector, args, kProgramStyle, dispatch);
}

// A participant element for task control: traced and, when its sender waits, answered.
int32_t KJXKCPIN_entry(void* element) {
  ExecVector* vp = pc_state().vector;
  if (vp == nullptr || element == nullptr) return 0;
  ExecVector& v = *vp;
  auto* e = static_cast<uint8_t*>(element);
  trace_participant(v, 0xE0, kKindEntry, "ITR-PCTC");
  trace_participant(v, 0xF0, kKindEvent, e + 0x08);
  trace_participant(v, 0xF1, kKindData, e + 0x10);
  // Stays 0 when no answer is wanted or no KJ_TMP entry exists; otherwise the caller gets that
  // entry's return code.
  int32_t rc = 0;
  if (e[kParticipantWantsAnswers] == 1 && v.anchor != nullptr && v.anchor->kj_tmp != nullptr) {
    TmpRequest r{};
    r.entry = element;
    r.operation = kOpPartAnswer;
    r.key_class = 0;
    r.function = kTmpParticipants;
    rc = v.anchor->kj_tmp(&r);
    uint8_t ab[8] = {r.result, 0, 0, 0, 0, 0, 0, 0};
    trace_participant(v, 0xFF, kKindEvent, ab);
  }
  trace_participant(v, 0xEF, kKindExit, "ITRXPCTC");
  return rc;
}
