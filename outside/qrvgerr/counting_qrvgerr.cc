// A counting build of QRVGERR for tests: each call appends one byte to "qrvgerr.count" in
// the current directory and answers the number in QRVGERR_RC (0 when unset).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/common/export.h"

QRV_EXPORT int32_t QRVGERR(void* /*anchor*/) {
  int fd = open("qrvgerr.count", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, "x", 1);
    close(fd);
  }
  const char* rc = std::getenv("QRVGERR_RC");
  return rc != nullptr ? std::atoi(rc) : 0;
}
