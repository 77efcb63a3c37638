// qrvpcupg: has the configuration service create or check the global and the region
// configuration, sets the region's environment up and brings every record of the region's
// resource-definition file to the current layout (type 3 to version 1, type 6 to version
// 3), by the upgrade rule the region builder applies. The user's directory is current again
// at the end.
//
//   -r{name}   the region        -h   usage        -w   accepted, no effect
//
// Exit: 0; 8 after the usage text or a parameter error; 6 for a configuration failure; the
// set-up's code; 12 when the file cannot be opened, a record cannot be stored or the walk
// ends on an error.
#pragma once

#include <cstdint>

#include "tools/common/tool_common.h"

int32_t QRVPCUPG(const qrv::tools::CommandParam& command);
