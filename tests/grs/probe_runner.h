// Runs grs_probe as a real process and reads its "name=value" lines.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qrv {

struct Probe {
  pid_t pid = -1;
  int out_fd = -1;
  std::string text;   // what it printed so far
  int exit_code = -1; // after finish(): its exit code, 128 + signal, -1 when it hung

  // Reads output until a line "name=..." has come or `timeout_ms` passed; its value or "".
  std::string await(const std::string& name, int timeout_ms = 10000);
  // Reads the rest, waits for the end (bounded) and parses every line.
  std::map<std::string, std::string> finish(int timeout_ms = 20000);

  Probe() = default;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe();
};

// Starts the probe with these arguments (environment: this process's, plus `env`).
void start_probe(Probe* p, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});

// Starts, finishes and returns the parsed lines; "exit" holds the exit code.
std::map<std::string, std::string> run_probe(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {});

}  // namespace qrv
