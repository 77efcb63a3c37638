/*
 * Moves participant elements from this process's queue to the component entries registered in the
 * vector, and answers senders that wait. serve_participants takes elements through KJ_TMP and
 * hands each to dispatch_participant, which calls the component's slot or, for an unknown
 * component, traces the element and answers it here. release_participant is the counterpart for
 * component entries that have finished with an element. Both ways of answering go through
 * answer().
 */
#include "task/records/dispatcher.h"

#include <cstring>

#include "global/records/tmp_records.h"
#include "global/trace.h"

namespace qrv {
namespace {

constexpr uint8_t kTraceParticipant = 0xE8;
constexpr uint8_t kKindAlways = 15;

int32_t trace_element(GlobalRequestAnchor* anchor, uint8_t point, const uint8_t* ab) {
  if (anchor == nullptr || anchor->kj_trace == nullptr) return 0;
  TraceEntry e{};
  e.type = kTraceParticipant;
  e.point = point;
  e.kind = kKindAlways;
  std::memcpy(e.a, ab, 4);
  std::memcpy(e.b, ab + 4, 4);
  return anchor->kj_trace(&e);
}

// The answer to an element whose sender waits (+0x0b = 1): KJ_TMP function 14, operation
// X'11'. False when none was made; *result is KJ_TMP's result.
bool answer(GlobalRequestAnchor* anchor, uint8_t* element, uint8_t key_class, int32_t* rc,
            uint8_t* result) {
  // When no answer is made, *rc and *result stay untouched, so callers must set rc beforehand and
  // read the result only after true.
  if (element[kParticipantWantsAnswers] != 1 || anchor == nullptr || anchor->kj_tmp == nullptr)
    return false;
  TmpRequest r{};
  r.entry = element;
  r.operation = kOpPartAnswer;
  r.key_class = key_class;
  r.function = kTmpParticipants;
  *rc = anchor->kj_tmp(&r);
  *result = r.result;
  return true;
}

}  // namespace

int32_t dispatch_participant(ExecVector* v, uint8_t* element) {
  ElementEntry entry = nullptr;
  switch (element[kParticipantComponent]) {
    case kComponentFiles: entry = slot<Slot::Fcpin>(*v); break;
    case kComponentQueues: entry = slot<Slot::Tstdi>(*v); break;
    case kComponentJournal: entry = slot<Slot::Jrnin>(*v); break;
    case kComponentTasks: entry = slot<Slot::Kcpin>(*v); break;
    default: break;
  }
  // A component entry that is found takes over the whole element, including the answer to a
  // waiting sender; nothing is answered here afterwards.
  if (entry != nullptr) return entry(element);

  GlobalRequestAnchor* anchor = v->anchor;
  int32_t rc = trace_element(anchor, 0xEE, element + 0x08);
  rc = trace_element(anchor, 0xEF, element + 0x10);
  uint8_t result;
  // Replaces the trace's code in rc only if an answer is made. Key class X'10' sets this answer
  // apart from the 0 that release_participant passes.
  answer(anchor, element, 0x10, &rc, &result);
  return rc;
}

int32_t serve_participants(ExecVector* v, int32_t rc) {
  GlobalRequestAnchor* anchor = v->anchor;
  if (anchor == nullptr || anchor->kj_tmp == nullptr || anchor->blocks == nullptr) return rc;
  const Pcb* pcb = anchor->blocks->pcb;
  // The queue head is read again on each pass, so elements that arrive during a dispatch are
  // served too.
  while (pcb != nullptr && pcb->elements.raw() != 0) {
    TmpRequest r{};
    r.function = kTmpParticipants;
    r.operation = kOpPartTake;
    anchor->kj_tmp(&r);
    // Without this exit a failed take would leave the queue head non-zero and the loop would spin.
    if (r.result != kTmpDone || r.entry == nullptr) break;
    rc = dispatch_participant(v, static_cast<uint8_t*>(r.entry));
  }
  return rc;
}

int32_t release_participant(const ExecVector& v, uint8_t* element, uint8_t type,
                            const char entry8[8], const char exit8[8]) {
  GlobalRequestAnchor* a = v.anchor;
  const RegionArea* area = vector_area(v);
  auto trace = [&](uint8_t point, uint8_t kind, const void* ab8) {
    // The switch governs the traces only; the answer below is made whatever its value.
    if (area == nullptr || area->participant_trace != 1 || a == nullptr || a->kj_trace == nullptr)
      return;
    TraceEntry e = make_trace(type, point, kind, ab8);
    a->kj_trace(&e);
  };
  trace(0xE0, kKindEntry, entry8);
  trace(0xF0, kKindEvent, element + 0x08);
  trace(0xF1, kKindData, element + 0x10);
  int32_t rc = 0;
  uint8_t ab[8] = {};
  // Byte 0 of the traced fields is KJ_TMP's result, the other seven are zero.
  if (answer(a, element, 0, &rc, &ab[0])) trace(0xFF, kKindEvent, ab);
  trace(0xEF, kKindExit, exit8);
  return rc;
}

}  // namespace qrv
