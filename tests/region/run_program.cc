/*
 * Starts a child with both output streams sent to one temporary file, polls until it ends or the
 * time is up, and then reads the file back. A file rather than a pipe lets the child write any
 * amount without blocking while nobody reads. run_shell uses the same path: the slash in /bin/sh
 * makes run_program take the name as it stands.
 */
#include "tests/region/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/region/installation.h"

extern char** environ;

namespace qrv::testing_region {

RunResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
  RunResult result;
  const std::string path = program.find('/') != std::string::npos
                               ? program
                               : std::string(QRV_BUILD_DIR) + "/bin/" + program;
  char out_name[] = "/tmp/qrvrun.XXXXXX";
  int out = ::mkstemp(out_name);
  // A failure here or in the spawn leaves exit_code at its initial -1, the same value as a
  // timeout.
  if (out < 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  std::vector<std::string> words = {path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must be complete before this loop and
  // outlive the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out);
  if (rc == 0) {
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool done = false;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        done = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      ::kill(pid, SIGKILL);
      // Waiting after SIGKILL reaps the child, and its output has ended before the file is read.
      waitpid(pid, &status, 0);
      result.exit_code = -1;
    } else {
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  result.output = file_text(out_name);
  ::unlink(out_name);
  return result;
}

RunResult run_shell(const std::string& command, int timeout_ms) {
  return run_program("/bin/sh", {"-c", command}, timeout_ms);
}

}  // namespace qrv::testing_region
