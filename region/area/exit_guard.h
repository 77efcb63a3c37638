// The exit-list registration of the programs that take the region's global lock without
// the global request service: QRV0EX16 guards the lock so that the process's death releases
// it; the routine is removed again before a normal end.
#pragma once

#include <cstdint>

#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"
#include "global/records/region_area.h"
#include "region/area/area.h"

namespace qrv::area {

class ExitGuard {
 public:
  // Registers the routine for `fs_sem` (once) and turns the hard-error pop-ups off.
  void arm(void* fs_sem) {
    if (routine_ != nullptr) return;
    void* entry = nullptr;
    if (loader().bind(utl::kQrv0Ex16, &entry).ok())
      routine_ = reinterpret_cast<utl::Qrv0Ex16Fn>(entry)(fs_sem);
    int32_t rc = 0;
    (void)call_by_name("__DosError", &rc, uint16_t{2});
  }
  // Removes it: DosExitList(2, routine)'s result (0 when nothing was registered).
  int32_t disarm() {
    if (routine_ == nullptr) return 0;
    int32_t rc = 0;
    (void)call_by_name("__DosExitList", &rc, utl::kExitListRemove, routine_);
    routine_ = nullptr;
    return rc;
  }
  bool armed() const { return routine_ != nullptr; }

 private:
  utl::ExitRoutine routine_ = nullptr;
};

// The start of a relay's work on the region: the exit guard armed for the global lock, the
// lock taken, and the relay sequence number (area +0x114, then raised) as the task number of
// the trace entries that follow. Returns the sequence number.
inline uint32_t relay_lock(RegionArea* a, ExitGuard* guard) {
  guard->arm(a->global_lock);
  lock();
  const uint32_t sequence = a->task_counter.get();
  a->task_counter.set(sequence + 1);
  set_trace_task_number(sequence);
  return sequence;
}

}  // namespace qrv::area
