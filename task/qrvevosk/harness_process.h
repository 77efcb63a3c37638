// For tests: the task-process main program's routines over the task harness's records on a
// real region, with further command modules loaded and KJXMSGSR recording each message.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "task/qrvevosk/task_process.h"
#include "task/testing/harness.h"

namespace qrv {

class HarnessProcess {
 public:
  // `entries`: main entries of further command modules, called with the harness's vector.
  explicit HarnessProcess(std::initializer_list<const char*> entries);
  ~HarnessProcess();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  TaskHarness& harness() { return *h_; }
  TaskProcess& process() { return *p_; }
  TerminalBlock& terminal() { return terminal_; }
  ExecVector& vector() { return h_->vector(); }

  // The messages sent, each as "ID DEST insert|insert|...".
  std::vector<std::string> messages;
  // For each message, whether it was to go to the task's terminal too.
  std::vector<bool> to_terminal;

 private:
  std::string error_;
  std::unique_ptr<TaskHarness> h_;
  TerminalBlock terminal_{};
  uint8_t user_area_[kUserAreaLength] = {};
  std::unique_ptr<TaskProcess> p_;
};

}  // namespace qrv
