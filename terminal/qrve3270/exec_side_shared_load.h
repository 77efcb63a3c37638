// A mixed load on the services of one anchor (KJ_SCPGET, KJ_SCPFREE, KJ_SCHD), run at the
// same time by processes that reach the area through different builds of the services.
// Every block taken is filled with a pattern that is checked before it is given back, and
// every cancelled schedule request must come back as it was scheduled, so another process
// touching the same storage or chain unlocked shows up as an error here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global/records/anchor.h"

namespace qrv {

struct SharedLoadResult {
  int errors = 0;
  std::string first_error;
  std::vector<std::string> left;  // request ids of the timed requests still scheduled
  int immediate = 0;              // requests scheduled to run at once
};

// Runs `iterations` steps chosen from `seed`. `tag` marks what this side makes: its storage
// type, transaction ids ("<tag>TIM", "<tag>IMM") and request ids ("<tag>" + 7 digits).
// All storage taken is given back at the end; timed requests may stay scheduled.
SharedLoadResult run_shared_load(const GlobalRequestAnchor& anchor, char tag, uint32_t seed,
                                 int iterations);

// The storage type of a side's blocks.
uint8_t shared_load_type(char tag);

}  // namespace qrv
