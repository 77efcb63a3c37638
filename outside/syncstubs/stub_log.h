// What the syncpoint's outside participant stubs share: each appends one line per call to
// the file that ZJSTUBLOG names (nothing when it is unset).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qrv::stubs {

inline void log_line(const std::string& line) {
  const char* path = std::getenv("ZJSTUBLOG");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  static_cast<void>(n);
  ::close(fd);
}

// A number from the environment (decimal, or hex with 0x), `fallback` when unset.
inline unsigned long env_number(const char* name, unsigned long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 0) : fallback;
}

}  // namespace qrv::stubs
