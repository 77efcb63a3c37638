/*
 * Stamps a message with local time and process id and appends it to the log in a single write. The
 * file is opened and closed on each call, so no descriptor is held between messages.
 */
#include "platform/common/message_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock/clock.h"

namespace qrv {

void append_message_log(const std::string& text) {
  const char* zj = std::getenv("ZJDIR");
  std::string dir = zj != nullptr ? zj : "";
  size_t blank = dir.find(' ');
  // The value ends at its first blank; one that begins with a blank becomes empty and is treated
  // as unset.
  if (blank != std::string::npos) dir.resize(blank);
  if (dir.empty()) return;
  LocalTime t = local_now();
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d %u ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, static_cast<unsigned>(::getpid()));
  std::string line = head + text + "\n";
  int fd = ::open((dir + "/qrvmsg.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines of several processes whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace qrv
