/*
 * Compares the reached point's name with two environment variables, read afresh on each call, and
 * signals its own process on an exact match.
 */
#include "platform/rfh/faults.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qrv::rfh {

void kill_point(const char* name) {
  const char* armed = std::getenv("ZJRFH_KILL_AT");
  if (armed != nullptr && std::strcmp(armed, name) == 0) ::kill(::getpid(), SIGKILL);
  const char* stop = std::getenv("ZJRFH_STOP_AT");
  if (stop != nullptr && std::strcmp(stop, name) == 0) ::kill(::getpid(), SIGSTOP);
}

}  // namespace qrv::rfh
