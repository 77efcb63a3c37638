// An application module that needs an entry of qrveuser, found at load.
#include <cstdint>

#include "platform/common/export.h"

extern "C" int32_t LDT_USER_VALUE();

QRV_EXPORT int32_t LDTAPP() { return LDT_USER_VALUE() + 1; }
