// Scheduling: KJ_SCHD (a schedule request becomes work at once, or later through the
// region-global process; or a pending timed request is cancelled) and the scheduling step
// that the region programs carry: an element goes to a free task process or waits on a work
// queue. The routines without "service" expect the caller to hold the lock.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"
#include "global/records/schedule_request.h"

namespace qrv {

// Results of KJ_SCHD.
inline constexpr uint32_t kSchdDone = 0;
inline constexpr uint32_t kSchdNoStorage = 1;        // cancel: no such request identifier
inline constexpr uint32_t kSchdNotInstalled = 2;     // cancel: another transaction

// The pairing candidate for a key (a name with its binding): a bound block with that name
// and binding, else the first task-process block without a partner, else the last block of
// the task-process chain; null when that chain is empty.
Pcb* find_candidate(RegionArea* area, const char* name4, uint8_t binding);

// Whether a candidate can take work now: a task-process block, free, not in state 1.
bool candidate_takes_work(const Pcb* candidate);

// The scheduling step: the element (type X'F6') goes to a task bound to its transaction, a
// free task (whose partner becomes the region-global block, and which is posted), or the
// general (unbound or no candidate) or bound work queue.
void schedule_on_task(RegionArea* area, ElementHeader* element);

// KJ_SCHD's work under the lock; the result.
uint32_t schedule_request(RegionArea* area, ScheduleRequest* request);

// KJ_SCHD: lock, traces, the work, unlock; returns the result.
int32_t schedule_service(ScheduleRequest* request);

}  // namespace qrv
