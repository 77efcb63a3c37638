// QRVXCVRS: the in-doubt resolver (transaction CVRS). Asks the partner of each unit of work
// in doubt here for its outcome (KJXRSLVX of the function-shipping module, by name), then
// commits or backs the unit out; a unit still pending there, or whose partner cannot be
// reached, waits for the next run.
#include <cstring>

#include "api/vosk.hpp"
#include "global/calls/resolve_question.h"
#include "intercomm/qrvxcvrs/resolver.h"
#include "platform/loader/loader.h"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

bool ask_partner(const qrv::rfh::InDoubtUnit& u, uint8_t* answer) {
  qrv::ResolveQuestion q{};
  std::memcpy(q.system, u.partner, sizeof q.system);
  std::memcpy(q.unit_id, u.id, sizeof q.unit_id);
  q.step = qrv::kResolveAskAndKeep;
  int32_t rc = 1;
  qrv::LoadStatus st = qrv::call_by_name("KJXRSLVX", &rc, &q);
  if (!st.ok() || rc != 0 || q.answer == 0) return false;
  *answer = q.answer;
  return true;
}

// The question's conversation ends once the commit is durable here (or has failed).
void settle(const qrv::rfh::InDoubtUnit& u, bool durable) {
  qrv::ResolveQuestion q{};
  std::memcpy(q.system, u.partner, sizeof q.system);
  q.step = durable ? qrv::kResolveEndNormally : qrv::kResolveEndAbnormally;
  int32_t rc = 1;
  (void)qrv::call_by_name("KJXRSLVX", &rc, &q);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QRVXCVRS(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  qrv::cvrs::resolve_in_doubt(ask_partner, settle);
  return 0;
}
