// A QRVEVOSK for the program's tests: writes the argument area's text to the file that
// FAKE_QRVEVOSK_OUT names and returns the code that FAKE_QRVEVOSK_RC gives.
#include <cstdio>
#include <cstdlib>

#include "platform/common/export.h"
#include "task/qrvevosk/task_arguments.h"

QRV_EXPORT int32_t QRVEVOSK(qrv::TaskArguments* args) {
  if (const char* out = std::getenv("FAKE_QRVEVOSK_OUT")) {
    if (FILE* f = std::fopen(out, "w")) {
      std::fputs(args->text, f);
      std::fclose(f);
    }
  }
  const char* rc = std::getenv("FAKE_QRVEVOSK_RC");
  return rc != nullptr ? static_cast<int32_t>(std::strtol(rc, nullptr, 10)) : 0;
}
