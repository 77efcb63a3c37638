// qrvpcini: runs once after qrvpcrd has created a resource-definition file. The definitions
// are loaded with qrvdefs, so a new file stays empty here.
#include <cstdint>

#include "platform/common/export.h"

QRV_EXPORT int32_t QRVPCINI() { return 0; }
