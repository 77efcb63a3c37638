// qrvexfpf: the function-shipping exits of a task process. QRVEXFPF (the exec entry vector)
// keeps the vector and registers KJXFILEX (+0xa0), KJXTSTDX (+0xa4), KJXSCHDX (+0xa8) and
// KJXSYNCX (+0xac). KJXRSLVX, reached by name, asks a partner's mirror about a unit of work.
#pragma once

#include <cstdint>

#include "platform/common/export.h"

namespace qrv {
struct ExecVector;
struct ResolveQuestion;
}

QRV_EXPORT int32_t QRVEXFPF(qrv::ExecVector* v);
QRV_EXPORT int32_t KJXFILEX(void** args);
QRV_EXPORT int32_t KJXTSTDX(void** args);
QRV_EXPORT int32_t KJXSCHDX(void** args);
QRV_EXPORT int32_t KJXSYNCX(void* element);
QRV_EXPORT int32_t KJXRSLVX(qrv::ResolveQuestion* q);
