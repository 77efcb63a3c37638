/*
 * Helpers that keep tests apart from each other and stop them from hanging. Temporary directories
 * change the working directory of the whole process, so they have to be nested, not overlapped.
 * The waits poll against a steady clock, which changes of the system time do not disturb.
 */
#include "outside/regionbuild/test_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qrv {

ScopedTempDir::ScopedTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/qrvgrs.XXXXXX";
  // mkdtemp replaces the X characters in place. If it fails, path_ stays empty and the current
  // directory is left alone.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  previous_ = std::filesystem::current_path().string();
  if (!path_.empty()) std::filesystem::current_path(path_);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Goes back before removing, so that the process does not stand in a deleted directory. The
  // error_code forms keep the destructor from throwing.
  std::filesystem::current_path(previous_, ec);
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

pid_t fork_child(const std::function<int()>& child) {
  pid_t pid = fork();
  // _exit keeps the child from running the parent's exit handlers and flushing its copied output
  // buffers. A failed fork returns -1 to the caller.
  if (pid == 0) _exit(child());
  return pid;
}

int wait_child(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie remains.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL from elsewhere gives 128 + 9 = 137, while one killed here for
  // lateness gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms, int every_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so it gets at least one try even with a timeout
  // of 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint16_t free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The result
  // stays 0 if a step fails.
  uint16_t port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

}  // namespace qrv
