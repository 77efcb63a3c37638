// A fixture for tests of the program stack and vectoring: a temporary directory with the
// marker file, ZJTRANP naming the script programs' directory, and a task harness.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "task/testing/harness.h"

namespace qrv {

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrvtaskXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    marks_ = dir_ + "/marks";
    setenv("TC_MARKS", marks_.c_str(), 1);
    setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/taskmods").c_str(), 1);
    harness_ = std::make_unique<TaskHarness>();
    ASSERT_TRUE(harness_->ok()) << harness_->error();
  }
  void TearDown() override {
    clear_scripts();
    harness_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sets the script of a program (and of its n-th start when n is given).
  void script(const std::string& name, const std::string& ops, int n = 0) {
    std::string var = "TC_" + name + (n ? "_" + std::to_string(n) : "");
    setenv(var.c_str(), ops.c_str(), 1);
    vars_.push_back(var);
  }
  void clear_scripts() {
    for (const std::string& v : vars_) unsetenv(v.c_str());
    vars_.clear();
  }

  // The marker lines written since the last call.
  std::vector<std::string> marks() {
    std::vector<std::string> lines;
    std::ifstream in(marks_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ofstream(marks_, std::ios::trunc);
    return lines;
  }

  std::string code() { return std::string(harness_->vector().abend_code, 4); }

  std::string dir_, marks_;
  std::vector<std::string> vars_;
  std::unique_ptr<TaskHarness> harness_;
};

using Marks = std::vector<std::string>;

}  // namespace qrv
