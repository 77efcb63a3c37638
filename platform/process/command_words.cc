/*
 * Returns this process's arguments after argv[0] as one blank-separated string, read from /proc,
 * or an empty string when that cannot be opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/process/process.h"

namespace qrv {

std::string own_command_words() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t first = all.find('\0');
  if (first == std::string::npos) return "";
  std::string rest = all.substr(first + 1);
  // The last argument's own NUL goes first, or the loop would turn it into a trailing blank:
  // "prog\0a\0b\0" gives "a b".
  if (!rest.empty() && rest.back() == '\0') rest.pop_back();
  for (char& c : rest)
    if (c == '\0') c = ' ';
  return rest;
}

}  // namespace qrv
