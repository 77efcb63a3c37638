// Whether the process named in a shared record still lives, and the bounded wait slice of
// the services whose waits must notice a partner that died.
#pragma once

#include <cstdint>

#include "global/region_area.h"

namespace qrv {

// Alive: pid not 0, the process exists and is no zombie (a killed process counts as gone
// before it is reaped), and the low 32 bits of its start
// time (clock ticks since boot) equal `start_low32`.
bool process_alive(uint32_t pid, uint32_t start_low32);

// The low 32 bits of this process's start time.
uint32_t own_start_time();

// The process control block whose wait semaphore is at `sem` (+0x4c), or null.
inline Pcb* pcb_of_semaphore(const RegionArea* area, const LE32* sem) {
  const uint32_t a = area_address(sem);
  if (a < offsetof(Pcb, wait_sem) || !inside_area(area, a - offsetof(Pcb, wait_sem), sizeof(Pcb))) {
    return nullptr;
  }
  return from_area_address<Pcb>(a - offsetof(Pcb, wait_sem));
}

// The owner of a process control block lives (its pid +0x30, start time +0x48).
bool pcb_alive(const Pcb* pcb);

// One slice of a wait that re-tests its condition (caller holds the lock): sets the
// process's semaphore, gives the lock back, waits at most kWaitSliceMs, takes the lock again.
inline constexpr int32_t kWaitSliceMs = 200;
uint32_t wait_slice(LE32* sem);

}  // namespace qrv
