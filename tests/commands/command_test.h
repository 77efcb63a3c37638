// The fixture of the command tests: a task harness on a real region with qrveexin loaded
// beside qrveuser and qrvepctc, a temporary directory first on ZJTRANP (table modules are
// written there) followed by the test programs' directory, and the hooks through which the
// test programs issue their commands.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/vosk_commands.h"
#include "task/testing/harness.h"

namespace qrv {

// What a test program does when it runs: its record and the n-th start of its module.
using ProgramBody = std::function<void(vosk_program* p, int starts)>;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The body of program `name` (CMDA, CMDB, ...).
  void program(const std::string& name, ProgramBody body);
  // Runs a task for `name`: kTaskEnded or kTaskAbended.
  int run(const std::string& name) { return h().run(name); }

  TaskHarness& h() { return *harness_; }
  ExecVector& v() { return harness_->vector(); }
  vosk_eib& eib() { return harness_->eib(); }
  RegionArea* area() { return harness_->region().area(); }
  std::string abend_code() const { return std::string(harness_->vector().abend_code, 4); }
  // A file in the table directory.
  void write_table(const std::string& file, std::size_t size, uint8_t fill = 0x5A);
  // The installed definition of program `name`, or null.
  ProgramEntry* definition(const std::string& name);
  // Trace entries of `type` in the region trace table.
  std::vector<TraceEntry> traces(uint8_t type);

  std::string dir_;
  std::unique_ptr<TaskHarness> harness_;
};

uint32_t resp(const vosk_eib& e);
uint32_t resp2(const vosk_eib& e);
std::string name8(const std::string& s);

}  // namespace qrv
