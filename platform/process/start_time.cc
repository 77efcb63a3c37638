#include "platform/process/start_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qrv {

bool parse_start_time(const char* text, uint64_t* ticks) {
  // "pid (comm) state ppid ...": comm may hold blanks and ')', so fields are counted from
  // the last ')'. The state is field 3; the start time is field 22.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return false;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    while (*p != ' ' && *p != '\0') ++p;
  }
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (errno != 0 || (*end != ' ' && *end != '\0' && *end != '\n')) return false;
  *ticks = v;
  return true;
}

bool read_start_time(uint32_t pid, uint64_t* ticks) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof buf - 1) break;
  }
  close(fd);
  buf[used] = '\0';
  return used > 0 && parse_start_time(buf, ticks);
}

}  // namespace qrv
