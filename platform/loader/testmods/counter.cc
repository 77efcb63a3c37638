// A module with static data and an identity, copied by the loader tests under several names.
#include <cstdint>

#include "platform/common/export.h"

namespace {
int32_t counter = 0;
}

QRV_EXPORT int32_t LDT_BUMP() { return ++counter; }
QRV_EXPORT int32_t LDT_WHICH() { return LDT_ID; }
QRV_EXPORT int32_t KJ_GREQ() { return 100 + LDT_ID; }
QRV_EXPORT int32_t A_B() { return 200 + LDT_ID; }
// The entry of the copy named x.so, for calls by library name.
QRV_EXPORT int32_t X(int32_t* value) { return *value + LDT_ID; }
// Found by application modules when this copy is loaded as qrveuser.so.
QRV_EXPORT int32_t LDT_USER_VALUE() { return 1000 + LDT_ID; }
