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

struct TerminalEntry;

// A terminal side that serves a terminal defined for good (a printer) takes that terminal's
// entry as its connection: after its connect, `defined` gets the new block's process id,
// start time, request-block token and wait semaphore, the new block is unlinked and freed
// and `rb` addresses `defined`. Its disconnect then leaves the entry in the table with no
// owner. False, changing nothing, when `defined` is not a defined terminal's entry, is owned
// by a process that runs, or `rb` is not a fresh terminal-side connection. The caller holds
// the lock.
bool bind_defined_terminal(RegionArea* area, GlobalRequestBlock* rb, TerminalEntry* defined);

// A terminal side whose process ended without leaving the region (killed, its window
// closed): the task processes paired with it are freed and posted, the requests it queued
// and the elements for it are given back, and its entry leaves the table as at its
// disconnect. False, changing nothing, when `terminal` is not a plain terminal's block of
// the table (a terminal defined for good, a printer, keeps its work for its next process) or
// its process still runs. The caller holds the lock.
bool retire_dead_terminal(RegionArea* area, Pcb* terminal);

// Takes a task process's block out of the region (disconnect, and the dead-process step of
// the region-global process; the caller holds the lock): unlinked from its chain, partners
// freed and posted, its elements rescheduled, requeued, answered or freed, its enqueues,
// sessions, waiter blocks and collectors given back, the block freed.
void retire_pcb(RegionArea* area, Pcb* pcb);

// The processes whose partner `pcb` was lose it and are posted (a task waiting for the
// answer of a terminal that disconnects ends its wait with response 1).
void release_partners(RegionArea* area, Pcb* pcb);

}  // namespace qrv
