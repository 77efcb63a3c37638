// qrvzcqit: the quiesce program a task continues in after its shutdown command was accepted.
// Under the global lock the region moves from shutdown requested to quiescing (an ended
// region stays ended) and every process of the region is posted: task processes then find
// no more work and run their shutdown phase, terminal sides see the region going down.
#include <cstring>

#include "api/vosk.hpp"
#include "global/chain.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/trace.h"
#include "task/records/exec_vector.h"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

void post_chain(qrv::Ptr32<qrv::Pcb>& head) {
  for (qrv::Pcb* b = head.get(); b != nullptr; b = qrv::chain_next<4>(b)) {
    if (b->pid.get() != 0) qrv::post_process(b);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QRVZCQIT(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  void* address = nullptr;
  KJQRV_GET_ADDRESS(&address);
  auto* v = static_cast<qrv::ExecVector*>(address);
  qrv::GlobalRequestAnchor* anchor = v != nullptr ? v->anchor : nullptr;
  qrv::RegionArea* area = anchor != nullptr ? anchor->area : nullptr;
  if (area == nullptr) return 0;
  if (qrv::process_state().area == nullptr) {
    qrv::begin_process_state(area, anchor, qrv::platform_os_calls());
  }
  if (qrv::lock_area() != 0) return 0;
  const uint8_t before = area->region_state;
  if (before == qrv::kStateShutdownRequested) {
    // The state's routine posts every process of the region.
    qrv::change_region_state(area, qrv::kStateQuiescing);
  } else {
    post_chain(area->task_chain);
    post_chain(area->bound_chain);
  }
  if (area->command_trace == 1 && anchor->kj_trace != nullptr) {
    uint8_t ab[8] = {'Q', 'U', 'I', 'E', 'S', 'C', before, area->region_state};
    qrv::TraceEntry e = qrv::make_trace(0x5F, 0x20, qrv::kKindData, ab);
    anchor->kj_trace(&e);
  }
  qrv::unlock_area();
  return 0;
}
