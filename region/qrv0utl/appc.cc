// The APPC entry of qrv0utl1. Until the APPC layer exists it answers that APPC is not
// available and leaves the verb control block as it is.
#include <cstdint>

#include "platform/common/export.h"
#include "global/calls/qrv0utl.h"

QRV_EXPORT int32_t appc_c(void* verb_block) QRV_SYMBOL("__APPC_C");
int32_t appc_c(void*) { return qrv::utl::kUtlAppcUnavailable; }
