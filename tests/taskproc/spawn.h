// Runs a program of the build as a real process for the task-process tests: its arguments,
// an environment (the test's own, with some variables replaced or removed), standard output
// and error collected in a file, a bounded wait (killed after it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace qrv::testing {

struct Outcome {
  int code = -1;     // the exit code, -1 when killed or not started
  std::string out;   // standard output and error
};

// `env`: name to value; an empty optional removes the variable. Starts the program with
// standard output and error in `out_file`; the process id, or -1.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& out_file) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    if (env.count(s.substr(0, s.find('='))) == 0) env_text.push_back(s);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for `pid` at most `timeout_ms` (then kills it) and collects its output.
inline Outcome finish_program(pid_t pid, const std::string& out_file, int timeout_ms = 20000) {
  Outcome r;
  if (pid > 0) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

// Kills and reaps, when it goes out of scope, a process that was not finished: a failing
// test leaves none behind.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  ~Reaper() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

 private:
  pid_t pid_;
};

inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& out_file, int timeout_ms = 20000) {
  return finish_program(spawn_program(program, args, env, out_file), out_file, timeout_ms);
}

}  // namespace qrv::testing
