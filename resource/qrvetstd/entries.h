// The vector entries of the queue-record server, each on the kept exec entry vector.
#pragma once

#include <cstdint>

#include "task/records/exec_vector.h"

namespace qrv::tstd {

int32_t pgqwr(ExecVector* v);
int32_t pgqdl(ExecVector* v);
int32_t icwri(ExecVector* v);
int32_t icret(ExecVector* v);
int32_t iccan(ExecVector* v);
int32_t icpwr(ExecVector* v);
int32_t icpdl(ExecVector* v);

}  // namespace qrv::tstd
