// Small helpers shared by the parts of the handler.
#pragma once

#include "platform/rfh/lock_file.h"
#include "platform/rfh/rfh.h"

namespace qrv::rfh {

// Copies exactly two characters and writes no terminator, so `to` can be a bare two-byte status
// field, and `status` must hold at least two.
inline void set_status(char* to, const char* status) {
  to[0] = status[0];
  to[1] = status[1];
}

inline bool same(const char* a, const char* b) { return a[0] == b[0] && a[1] == b[1]; }

inline bool wait_flag(const ControlBlock& cb) { return (cb.flags24 & kFlags24LockWait) != 0; }

inline const char* lock_status(LockResult r) {
  switch (r) {
    case LockResult::kGranted: return kOk;
    case LockResult::kBusy: return kLocked;
    case LockResult::kDeadlock: return kDeadlock;
    case LockResult::kError: return kIoError;
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return kIoError;
}

}  // namespace qrv::rfh
