// The template walk of the data conversion module (api/vosk_convert.h): nothing outside the
// data and the template area is read or written, whatever the template holds.
#pragma once

#include <cstdint>

#include "api/vosk_convert.h"

namespace qrv::cnv {

// Converts the request's data as its template says; the code of the last code-set
// conversion (0: none made, or made).
int32_t convert(const vosk_convert_request& request);

}  // namespace qrv::cnv
