// Any bytes as a dump or auxiliary-trace dataset: read record by record and listed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools/qrvgdup/dup_format.h"

// Serves the fuzz input to DatasetReader in pieces, passes each record to Formatter until the
// reader gives something other than a record, and traps on a listed line that is not 80
// characters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  qrv::dump::DatasetReader reader([&](uint8_t* to, size_t n) -> long {
    // Clamped, so the copy ends with the input.
    const size_t take = n < size - at ? n : size - at;
    std::memcpy(to, data + at, take);
    at += take;
    return static_cast<long>(take);
  });
  size_t lines = 0;
  qrv::dup::Formatter formatter([&](const std::string& line) {
    if (line.size() != qrv::dup::kLineWidth) __builtin_trap();
    ++lines;
  });
  uint8_t area[qrv::dump::kMaxRecord];
  size_t n = 0;
  while (reader.next(area, &n) == qrv::dump::DatasetReader::kRecord) formatter.record(area, n);
  return 0;
}
