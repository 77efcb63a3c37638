// The global lock and the wait semaphores, as every service uses them. The caller works on
// the area of process_state(); results are the semaphore calls' codes, low 16 bits.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"

namespace qrv {

// Takes the global lock, waiting for ever. On success the lock depth rises and, with the
// request trace switch on, "Lock" is traced; a lock taken over from a process that died
// holding it is traced as "Dead" with that pid whatever the switch says. On failure the code
// goes through anchor +0x0c, the failure is traced (when the writer's own lock can be had)
// and the depth is unchanged: the caller must then touch nothing in the area.
uint32_t lock_area();

// Gives one level of the lock back. "ULck" is traced with the switch on; at depth 0 the
// unlock is refused with an "ErrorFlg" entry and the lock is not touched, so a stray unlock
// never releases another hold. A failing clear goes through anchor +0x0c and is traced.
uint32_t unlock_area();

// The lock without "Lock"/"ULck" entries, for the trace writer: the depth follows, the owner
// takeover is still traced. On failure the code goes through anchor +0x0c.
uint32_t acquire_global_lock();
uint32_t release_global_lock();

// Waits on the process's own wait semaphore at `sem` (caller holds the lock): sets it when
// clear, gives the lock back (every hold), waits, takes the lock again. Every 2 s of the wait
// it checks that the region-global process still runs; when it does not, the region is
// ended (state 6). Traced X'82'/0B and /0C with the request switch on. Returns the wait's
// code. The caller re-tests its condition afterwards. With `watched` (a partner's block), the
// wait also ends when the process that block names no longer runs, checked at the same
// interval; it returns kSemTimeout then.
uint32_t wait_on_semaphore(LE32* sem, const Pcb* watched = nullptr);

// Posts the process `pid` waiting on `sem`: clears it (code through anchor +0x0c), traced
// X'81'/14 with the pid and, when failing, X'81'/17, with the request switch on.
uint32_t post_semaphore(LE32* sem, uint32_t pid);
uint32_t post_process(Pcb* pcb);

// Sets the region state (caller holds the lock) and posts every connected process: the task
// processes, bound or not (the region-global one among them), and the terminal processes.
// Every writer of the state goes through here, so that a wait for a change of state ends at
// once. A post is harmless to any other wait: every wait re-tests its own condition.
void change_region_state(RegionArea* area, uint8_t state);

// Waits while the region state stays as it is now (caller holds the lock), tracing "Change"
// after each wake. With `own` (the caller's process block) on its wait semaphore, which
// change_region_state posts; without, in sleeps of 10 ms. Returns the last lock (or wait)
// code.
uint32_t wait_region_state_change(Pcb* own = nullptr);

}  // namespace qrv
