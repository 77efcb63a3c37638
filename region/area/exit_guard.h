// The exit-list registration of the programs that take the region's global lock without
// the global request service: QRV0EX16 guards the lock so that the process's death releases
// it; the routine is removed again before a normal end.
#pragma once

#include <cstdint>

#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"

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

}  // namespace qrv::area
