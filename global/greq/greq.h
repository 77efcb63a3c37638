// KJ_GREQ: connect and disconnect, the requests of each requester class, request 15, and the
// retire routine that takes a process control block out of the region.
#pragma once

#include <cstdint>

#include "global/records/anchor.h"
#include "global/records/region_area.h"

namespace qrv {

// The service entry (KJ_GREQ). Returns the final unlock's code, or qrvgerr's after a
// connect that calls it.
int32_t greq_service(GlobalRequestBlock* block);

// Takes a task process's block out of the region (disconnect, and the dead-process step of
// the region-global process; the caller holds the lock): unlinked from its chain, partners
// freed and posted, its elements rescheduled, requeued, answered or freed, its enqueues,
// sessions, waiter blocks and collectors given back, the block freed.
void retire_pcb(RegionArea* area, Pcb* pcb);

}  // namespace qrv
