// QRVGDUMP(anchor): records a dump request as one line appended to "qrvgdump.log" in the
// current directory (the region files directory): the time, the pid, the dump code and
// caller, reason, kind and force byte of the anchor, whether this process holds the global
// lock and the trace table's next slot. Anchor +0x7c counts the lines this process wrote.
// Needs only the minimal anchor (+0, +2, +0x0c, +0x18). Returns 0, or the system's error
// number when the line cannot be written.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "global/records/anchor.h"
#include "platform/clock/clock.h"
#include "platform/common/export.h"
#include "platform/lock/global_lock.h"

using namespace qrv;

namespace {

// 8 characters of a name field; bytes that are not printable show as ".".
void name8(const char* field, char out[9]) {
  for (int i = 0; i < 8; ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
  }
  out[8] = 0;
}

}  // namespace

QRV_EXPORT int32_t QRVGDUMP(GlobalRequestAnchor* anchor) {
  const RegionArea* area = anchor->area;
  const uint32_t pid = current_pid();
  bool held = false;
  unsigned next = 0;
  if (area != nullptr) {
    held = fs_ram_sem_state(area->global_lock).owner == static_cast<pid_t>(pid);
    if (const TraceTable* table = area->trace_table.get()) next = table->next.get();
  }
  const LocalTime t = local_now();
  char code[9], caller[9];
  name8(anchor->dump_code, code);
  name8(anchor->dump_caller, caller);
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "%02d:%02d:%02d.%02d pid=%u code=\"%s\" caller=\"%s\" reason=%u kind=%u "
                        "force=%02X lock=%s next=%u\n",
                        t.hour, t.minute, t.second, t.hundredths, pid, code, caller,
                        anchor->dump_reason, anchor->dump_kind, anchor->dump_force,
                        held ? "held" : "free", next);
  int fd = open("qrvgdump.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ssize_t written = write(fd, line, static_cast<size_t>(n));
  int err = written == n ? 0 : (written < 0 ? errno : EIO);
  close(fd);
  if (err != 0) return err;
  ++anchor->dump_written;
  return 0;
}
