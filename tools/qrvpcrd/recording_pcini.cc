// A qrvpcini for the tests: appends one line to the file named by QRVPCINI_LOG per call.
#include <cstdio>
#include <cstdlib>

#include "platform/common/export.h"

QRV_EXPORT int32_t QRVPCINI() {
  const char* log = std::getenv("QRVPCINI_LOG");
  if (log == nullptr) return 0;
  if (FILE* f = std::fopen(log, "a")) {
    std::fputs("qrvpcini\n", f);
    std::fclose(f);
  }
  return 0;
}
