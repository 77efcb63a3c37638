// qrv0sigh: the console daemon resolves this entry at start-up (which loads the module) and
// never calls it.
#include <cstdint>

#include "platform/common/export.h"

QRV_EXPORT int32_t QRV0SIGH() { return 0; }
