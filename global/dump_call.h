// The call of the outside dump module qrvgdump.
#pragma once

#include <cstdint>

#include "global/records/anchor.h"

namespace qrv {

// Calls QRVGDUMP by name with the anchor, then cancels the module. Returns the module's
// code, or the loader's code (non-zero) when it cannot be loaded or has no such entry.
// *ran, when given, says whether the module ran.
uint32_t call_dump_module(GlobalRequestAnchor* anchor, bool* ran = nullptr);

}  // namespace qrv
