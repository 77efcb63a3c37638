// Small helpers for tests that work on regions: a temporary directory that is the current
// directory while it lives, and bounded waits for child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qrv {

// Creates a fresh directory under TMPDIR (or /tmp), makes it the current directory and, at
// the end, goes back and removes it with everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// Runs `child` in a forked process, which ends with its return value.
pid_t fork_child(const std::function<int()>& child);

// Waits up to `timeout_ms` for `pid` to end. Returns its exit code, 128 + the signal for a
// killed child, or -1 when it did not end in time (it is killed then).
int wait_child(pid_t pid, int timeout_ms);

// Polls `condition` every `every_ms` for up to `timeout_ms`; whether it became true.
bool wait_until(const std::function<bool()>& condition, int timeout_ms, int every_ms = 5);

// A loopback TCP port nobody listens on at the moment of the call.
uint16_t free_loopback_port();

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

}  // namespace qrv
