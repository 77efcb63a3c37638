// pidfd system calls. This C library's <sys/pidfd.h> declares them without C linkage, so
// C++ cannot link against it; these go to the kernel directly.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qrv {

// A descriptor (close-on-exec) that refers to process `pid` for as long as it is open; -1
// and errno when there is none.
inline int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Sends `sig` to the process `pidfd` refers to; 0 only tests that it is still there.
inline int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace qrv
