// The semaphore entries of the API forwarding library (qrv0utl2), bound by name once, as
// the region's programs bind them.
#pragma once

#include <string>

#include "global/calls/qrv0utl.h"

namespace qrv::bench {

struct Entries {
  utl::DosFSRamSemRequestFn fs_request = nullptr;
  utl::DosFSRamSemClearFn fs_clear = nullptr;
  utl::DosSemSetFn sem_set = nullptr;
  utl::DosSemClearFn sem_clear = nullptr;
  utl::DosSemWaitFn sem_wait = nullptr;
  std::string error;  // why loading or binding failed
  bool ok() const { return error.empty(); }
};

// Bound on first use.
const Entries& entries();

}  // namespace qrv::bench
