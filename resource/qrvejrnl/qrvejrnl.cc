// QRVEJRNL: the journal module of a task process. The journal and wait-journal commands
// (EIBFN X'1402', X'1404', routed by the basic command module) are unsupported: each asks
// for the system abend "FUNC", which the basic command module's condition vectoring carries
// out (an abend handler gets control). Journal participant elements (component 3) are
// released. Called with +0x178 = X'FE' (the termination call) the module changes nothing.
#include <cstring>

#include "global/trace.h"
#include "platform/common/export.h"
#include "task/records/command_frame.h"
#include "task/records/dispatcher.h"

using namespace qrv;

namespace {

constexpr uint8_t kTraceJournal = 0x52;
ExecVector* g_vector = nullptr;

int32_t unsupported(void** args, uint8_t point) {
  if (g_vector == nullptr || args == nullptr || args[0] == nullptr || g_vector->eib == nullptr)
    return 0;
  Command c = command_of(g_vector, args);
  const uint8_t on = c.sw(&RegionArea::command_trace);
  uint8_t ab[8] = {'J', 'C', c.a0.fn[0], c.a0.fn[1]};
  std::memcpy(ab + 4, &c.a0.opt[3], 4);
  c.trace(on, kTraceJournal, point, kKindEntry, ab);
  const uint8_t a[4] = {c.a0.opt[0], c.a0.opt[1], c.a0.opt[2], c.v->ebcdic};
  c.trace(on, kTraceJournal, static_cast<uint8_t>(point + 1), kKindData, a, &c.v->top);
  c.system_abend("FUNC");
  uint8_t x[8] = {'J', 'C', c.eib->eibresp[2], c.eib->eibresp[3]};
  std::memcpy(x + 4, c.eib->eibrcode, 4);
  c.trace(on, kTraceJournal, static_cast<uint8_t>(point + 7), kKindExit, x);
  return 0;
}

}  // namespace

QRV_EXPORT int32_t KJXJRNWR(void** args) { return unsupported(args, 0x01); }
QRV_EXPORT int32_t KJXJRNWT(void** args) { return unsupported(args, 0x81); }
QRV_EXPORT int32_t KJXJRNIN(void* element) {
  if (g_vector == nullptr || element == nullptr) return 0;
  return release_participant(*g_vector, static_cast<uint8_t*>(element), kTraceJournal,
                             "ITR-JRNL", "ITRXJRNL");
}

QRV_EXPORT int32_t QRVEJRNL(ExecVector* v) {
  if (v == nullptr || v->pc.function == kTerminationCall) return 0;
  g_vector = v;
  set_slot<Slot::Jrnwr>(*v, KJXJRNWR);
  set_slot<Slot::Jrnwt>(*v, KJXJRNWT);
  set_slot<Slot::Jrnin>(*v, KJXJRNIN);
  return 0;
}
