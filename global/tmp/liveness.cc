#include "global/tmp/liveness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "global/lock.h"
#include "global/process_state.h"
#include "platform/process/start_time.h"

namespace qrv {

bool process_alive(uint32_t pid, uint32_t start_low32) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return false;
  const char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  uint64_t ticks = 0;
  if (!parse_start_time(buf, &ticks)) return false;
  return static_cast<uint32_t>(ticks) == start_low32;
}

uint32_t own_start_time() {
  uint64_t ticks = 0;
  read_start_time(static_cast<uint32_t>(getpid()), &ticks);
  return static_cast<uint32_t>(ticks);
}

bool pcb_alive(const Pcb* pcb) {
  return pcb != nullptr && process_alive(pcb->pid.get(), pcb->start_time.get());
}

uint32_t wait_slice(LE32* sem) {
  ProcessState& st = process_state();
  if (sem->b[0] == 0) st.os.sem_set(sem);
  uint32_t rc = unlock_area();
  if (rc != 0) return rc;
  uint32_t wait_rc = static_cast<uint16_t>(st.os.sem_wait(sem, kWaitSliceMs));
  rc = lock_area();
  return rc != 0 ? rc : wait_rc;
}

}  // namespace qrv
