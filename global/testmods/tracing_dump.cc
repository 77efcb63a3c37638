// A dump module for tests: records each call as a line of "qrvgdump.log" and then writes
// five trace entries through the anchor's KJ_TRACE, enough to wrap a small trace table.
#include <fcntl.h>
#include <unistd.h>

#include "global/records/anchor.h"
#include "platform/common/export.h"

using namespace qrv;

QRV_EXPORT int32_t QRVGDUMP(GlobalRequestAnchor* anchor) {
  int fd = open("qrvgdump.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, "dump\n", 5);
    close(fd);
  }
  for (int i = 0; i < 5 && anchor->kj_trace != nullptr; ++i) {
    TraceEntry e{};
    e.record = 2;
    e.type = 0x34;
    e.point = static_cast<uint8_t>(i);
    e.kind = 1;
    anchor->kj_trace(&e);
  }
  return 0;
}
