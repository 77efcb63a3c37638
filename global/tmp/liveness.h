// The process control block behind a semaphore address kept in a shared record, and the
// bounded wait slice of the services whose waits must notice a partner that died (with
// pcb_owner_runs of global/process_state.h).
#pragma once

#include <cstdint>

#include "global/process_state.h"
#include "global/records/region_area.h"

namespace qrv {

// The process control block whose wait semaphore is at `sem` (+0x4c), or null.
inline Pcb* pcb_of_semaphore(const RegionArea* area, const LE32* sem) {
  const uint32_t a = area_address(sem);
  if (a < offsetof(Pcb, wait_sem) || !inside_area(area, a - offsetof(Pcb, wait_sem), sizeof(Pcb))) {
    return nullptr;
  }
  return from_area_address<Pcb>(a - offsetof(Pcb, wait_sem));
}

// One slice of a wait that re-tests its condition (caller holds the lock): sets the
// process's semaphore, gives the lock back, waits at most kWaitSliceMs, takes the lock again.
inline constexpr int32_t kWaitSliceMs = 200;
uint32_t wait_slice(LE32* sem);

}  // namespace qrv
