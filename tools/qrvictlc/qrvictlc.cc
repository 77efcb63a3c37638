// QRVICTLC(function, control block, request area, work area): the development tool control
// module. Function "006" (set-up of the definition databases) checks the control block
// ("CL" and the module-name table) and has nothing further to create. 0, or 8 for a block
// that is not sound or a function it does not know.
#include <cstdint>
#include <cstring>

#include "platform/common/export.h"
#include "tools/common/devel_block.h"

QRV_EXPORT int32_t QRVICTLC(const char* function, const char* control, char* /*request*/,
                            char* /*work*/) {
  if (function == nullptr || control == nullptr) return 8;
  if (std::memcmp(function, "006", 3) != 0) return 8;
  return qrv::tools::devel_control_sound(control) ? 0 : 8;
}
