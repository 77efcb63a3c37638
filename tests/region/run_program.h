// Runs a program of the build's bin/ with arguments (no shell), its output collected.
#pragma once

#include <string>
#include <vector>

namespace qrv::testing_region {

struct RunResult {
  int exit_code = -1;   // 128 + signal when killed; -1 when it did not end in time (killed)
  std::string output;   // standard output and error
};

// Runs BUILD/bin/<program> (or `path` when it contains a "/") with `args`, waiting at most
// `timeout_ms`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      int timeout_ms = 30000);

// Runs `command` through /bin/sh -c, as run_program does.
RunResult run_shell(const std::string& command, int timeout_ms = 30000);

}  // namespace qrv::testing_region
