// QRVGERR(anchor): called by KJ_GREQ after a successful connect; nothing to do here, 0.
#include <cstdint>

#include "platform/common/export.h"

QRV_EXPORT int32_t QRVGERR(void* /*anchor*/) { return 0; }
