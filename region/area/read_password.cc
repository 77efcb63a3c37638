/*
 * Prompts and reads on the terminal device itself, so redirected standard input or output plays no
 * part, and restores the saved settings before it returns.
 */
#include "region/area/read_password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace qrv::area {

std::string read_password(const char* prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  termios saved{};
  const bool tty = ::tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  for (const char* p = prompt; *p; ++p) (void)::write(fd, p, 1);
  // Grows to 256 characters at most; end of input or a failed read also ends it.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n' && c != '\r' && line.size() < 256) line += c;
  if (tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)::write(fd, "\n", 1);
  ::close(fd);
  return line;
}

}  // namespace qrv::area
