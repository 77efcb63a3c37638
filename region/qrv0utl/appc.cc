// The APPC entry of qrv0utl1: one verb on the caller's 180-byte verb control block, carried
// by the platform's APPC layer; the primary return code comes back as the call's result.
#include <cstdint>

#include "platform/appc/appc.h"
#include "platform/common/export.h"

QRV_EXPORT int32_t appc_c(void* verb_block) QRV_SYMBOL("__APPC_C");
int32_t appc_c(void* verb_block) { return qrv::appc::verb(static_cast<uint8_t*>(verb_block)); }
