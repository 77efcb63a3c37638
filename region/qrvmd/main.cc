// qrvmd: the console daemon. It takes no switches and ignores its argument text.
#include <signal.h>

#include "region/qrvmd/daemon.h"

namespace {
// Only there so that a child's end interrupts the idle wait.
void on_child(int) {}
}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = on_child;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NOCLDSTOP;  // no SA_RESTART: the wait ends early
  sigaction(SIGCHLD, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  static qrv::md::Daemon daemon;
  return daemon.run();
}
