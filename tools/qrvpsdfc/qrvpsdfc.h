// The main entry of qrvpsdfc, in a library of its own so that tests can call it in process.
#pragma once

#include <cstdint>

#include "tools/common/tool_common.h"

namespace qrv {
int32_t QRVPSDFC(const tools::CommandParam& command);
}  // namespace qrv
