// The line a test program of a daemon-started region appends to ZJDIR/program.log, one write
// per line so that lines of two task processes never mix.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline void log_line(const std::string& text) {
  const char* zj = std::getenv("ZJDIR");
  if (zj == nullptr) return;
  const std::string path = std::string(zj) + "/program.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}
