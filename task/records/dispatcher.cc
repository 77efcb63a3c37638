#include "task/records/dispatcher.h"

#include <cstring>

#include "global/records/tmp_records.h"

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
  if (entry != nullptr) return entry(element);

  GlobalRequestAnchor* anchor = v->anchor;
  int32_t rc = trace_element(anchor, 0xEE, element + 0x08);
  rc = trace_element(anchor, 0xEF, element + 0x10);
  if (element[kParticipantWantsAnswers] == 1 && anchor != nullptr && anchor->kj_tmp != nullptr) {
    TmpRequest r{};
    r.entry = element;
    r.operation = kOpPartAnswer;
    r.key_class = 0x10;
    r.function = kTmpParticipants;
    rc = anchor->kj_tmp(&r);
  }
  return rc;
}

}  // namespace qrv
