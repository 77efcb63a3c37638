/*
 * Spawns grs_probe with its standard output on a pipe, gathers the output in the Probe's text and
 * parses it into a map. start_probe fills pid and out_fd; await and finish then pump the same pipe
 * through one bounded read helper, so lines seen by await are still there for finish. finish also
 * collects the exit code, while the destructor kills and waits for a child that was never
 * finished.
 */
#include "tests/grs/probe_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "outside/regionbuild/test_support.h"

extern char** environ;

namespace qrv {
namespace {

// Reads what is there within `ms`; false at the end of the output.
bool read_some(Probe* p, int ms) {
  if (p->out_fd < 0) return false;
  pollfd pfd{p->out_fd, POLLIN, 0};
  // A timeout also returns true, so callers loop against a deadline of their own.
  if (poll(&pfd, 1, ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(p->out_fd, buf, sizeof buf);
  if (n <= 0) {
    close(p->out_fd);
    // Marks the pipe as closed: finish stops reading and the destructor won't close the descriptor
    // twice.
    p->out_fd = -1;
    return false;
  }
  p->text.append(buf, static_cast<size_t>(n));
  return true;
}

std::string value_of(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  }
  return "";
}

bool has_line(const std::string& text, const std::string& name) {
  // Matches only at the start of a line, and the equals sign keeps "rc" from matching "rc2=".
  return text.compare(0, name.size() + 1, name + "=") == 0 ||
         text.find("\n" + name + "=") != std::string::npos;
}

}  // namespace

std::string Probe::await(const std::string& name, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!has_line(text, name) && std::chrono::steady_clock::now() < deadline) {
    if (!read_some(this, 50)) break;
  }
  return value_of(text, name);
}

std::map<std::string, std::string> Probe::finish(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_fd >= 0 && std::chrono::steady_clock::now() < deadline) read_some(this, 50);
  if (pid > 0) {
    // Reading and waiting share one time limit; the wait gets what is left, at least 1 ms.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    exit_code = wait_child(pid, left > 0 ? left : 1);
    pid = -1;
  }
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first equals sign, so a value may contain more of them. A repeated name keeps
    // its last value.
    if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
  }
  lines["exit"] = std::to_string(exit_code);
  return lines;
}

Probe::~Probe() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    wait_child(pid, 5000);
  }
  if (out_fd >= 0) close(out_fd);
}

void start_probe(Probe* p, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string program = std::string(QRV_BUILD_DIR) + "/test/grs_probe";
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 lacks the close-on-exec flag, so it alone survives into the probe.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) p->pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  // While this process held a write end, the reader would never see the end of the output.
  close(fds[1]);
  p->out_fd = fds[0];
}

std::map<std::string, std::string> run_probe(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
  Probe p;
  start_probe(&p, args, env);
  return p.finish();
}

}  // namespace qrv
