// What one process keeps about its work on the region shared area: the anchor once attached,
// the area, the request block of the last KJ_GREQ call (or the placeholder before it), the
// lock depth, the process id and the seven operating-system procedure pointers every
// semaphore and sleep call goes through.
//
// One set per deliverable that links this library; the services are not reentrant and keep
// all their state here.
#pragma once

#include <cstdint>

#include "global/records/anchor.h"
#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"

namespace qrv {

// The operating-system entries the services call.
struct OsCalls {
  utl::DosSemClearFn sem_clear = nullptr;
  utl::DosFSRamSemClearFn fs_sem_clear = nullptr;
  utl::DosSemRequestFn sem_request = nullptr;
  utl::DosFSRamSemRequestFn fs_sem_request = nullptr;
  utl::DosSemSetFn sem_set = nullptr;
  utl::DosSemWaitFn sem_wait = nullptr;
  utl::DosSleepFn sleep = nullptr;
};

// Binds the seven entries ("__DosSemClear" ... "__DosSleep") by name through the loader; the
// API forwarding library must be loaded already. On failure *calls is unchanged and the
// loader's status of the first entry missing is returned.
LoadStatus bind_os_calls_by_name(OsCalls* calls);

// The platform's own services behind the same pointer types, for a process that works on
// an area it builds itself (the region builder, tests) without the forwarding library.
OsCalls platform_os_calls();

struct ProcessState {
  GlobalRequestAnchor* anchor = nullptr;   // the anchor QRVGREQ filled (or the builder's)
  RegionArea* area = nullptr;              // the area this process works on
  GlobalRequestBlock* current = nullptr;   // request block of the last KJ_GREQ call
  GlobalRequestBlock placeholder{};        // stands in before it: task number = pid
  uint32_t pid = 0;
  uint32_t start_time = 0;                 // low 32 bits of this process's start time (ticks)
  uint32_t lock_depth = 0;                 // holds of the global lock; "l" when above 0
  OsCalls os;
  bool error_module_called = false;        // qrvgerr is called once per process
  bool in_wrap_dump = false;               // a trace-table wrap dump is running

  // The block the services take the task number, pid and task storage from.
  GlobalRequestBlock* requester() { return current != nullptr ? current : &placeholder; }
  bool holds_lock() const { return lock_depth > 0; }
  // Attached: an anchor is remembered and its area pointer is still set.
  bool attached() const { return anchor != nullptr && anchor->area != nullptr; }
};

ProcessState& process_state();

// Starts work on `area`: keeps the anchor (may be null) and the calls, takes the pid and
// sets up the placeholder. The lock depth starts at 0.
void begin_process_state(RegionArea* area, GlobalRequestAnchor* anchor, const OsCalls& os);

// Forgets the area and the anchor (after a detach); the calls stay bound.
void end_process_state();

// Stores a failing semaphore call's code through anchor +0x0c, when there is one.
void store_return_code(uint32_t rc);

// The low 32 bits of a process's start time in clock ticks since boot, as process control
// blocks keep it (+0x48); 0 when there is no such process.
uint32_t start_time_low32(uint32_t pid);

// Whether the process `pid` that started at `start_low32` still runs: not 0, it exists and
// has not ended (a killed process not yet reaped counts as ended), and its start time is the
// same, since a pid read from a record may name another process by now.
bool process_runs(uint32_t pid, uint32_t start_low32);

// The same for the owner of a process control block (+0x30, +0x48).
inline bool pcb_owner_runs(const Pcb* pcb) {
  return process_runs(pcb->pid.get(), pcb->start_time.get());
}

}  // namespace qrv
