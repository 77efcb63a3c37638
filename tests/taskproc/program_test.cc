// The task-process program qrvevosk as a real process: its command line, the argument area
// it hands to QRVEVOSK and its exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/taskproc/spawn.h"

namespace {

using qrv::testing::Outcome;

// Each test runs the built qrvevosk program with its own temporary directory, which receives the
// program's output and the argument text recorded by the QRVEVOSK double. The double's return code
// is passed in through the environment, so a test can follow it to the process's exit code. A
// missing record shows that the double was not called.
class TaskProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/taskproc_prog.XXXXXX";
    // mkdtemp writes the final name into the array, so it cannot be a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs bin/qrvevosk with `args`; the double of QRVEVOSK first on ZJMODP when `fake`.
  Outcome run(std::vector<std::string> args, bool fake, const std::string& rc = "0") {
    // Without the double, ZJMODP points at the test's own directory, which holds no module.
    return qrv::testing::run_program(
        QRV_BUILD_DIR "/bin/qrvevosk", args,
        {{"ZJMODP", std::string(fake ? QRV_BUILD_DIR "/test/taskprocmods" : dir_)},
         {"FAKE_QRVEVOSK_OUT", dir_ + "/args"},
         {"FAKE_QRVEVOSK_RC", rc}},
        dir_ + "/out");
  }

  // Gives an empty string when the double left no file.
  std::string passed() {
    std::ifstream in(dir_ + "/args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(TaskProgramTest, HandsTheCommandTextToQrvevosk) {
  Outcome r = run({"/rREG1", "-rREG1"}, true);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(passed(), "/rREG1 -rREG1");
}

TEST_F(TaskProgramTest, EndsWithTheCodeOfQrvevosk) {
  struct Case {
    const char* rc;
    int code;
  };
  // An exit status keeps only the low 8 bits, so 256 passed on unchanged would arrive as 0 and
  // look like success; codes outside 0 to 255 are expected as 255.
  for (const Case& c : {Case{"0", 0}, Case{"1", 1}, Case{"17", 17}, Case{"255", 255},
                        Case{"256", 255}, Case{"-1", 255}, Case{"-2147483648", 255}}) {
    EXPECT_EQ(run({"/rREG1", "-rREG1"}, true, c.rc).code, c.code) << c.rc;
  }
}

TEST_F(TaskProgramTest, BadCommandLinesCallNothing) {
  Outcome help = run({"-H"}, true);
  EXPECT_NE(help.code, 0);
  EXPECT_NE(help.out.find("/r{region-name}"), std::string::npos) << help.out;

  Outcome bad = run({"/rREG1", "/x"}, true);
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.out.find("ZJ command parameter error: /x"), std::string::npos) << bad.out;

  Outcome none = run({}, true);
  EXPECT_NE(none.code, 0);
  EXPECT_NE(none.out.find("/r{region-name}"), std::string::npos) << none.out;
  // One check covers all three runs, as they share a directory that started empty.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/args"));
}

TEST_F(TaskProgramTest, WithoutQrvevoskItFailsWithAMessage) {
  ::setenv("ZJLIBP", "/nonexistent-lib", 1);
  // run() does not set ZJLIBP itself, so the child inherits the value from this process's
  // environment.
  Outcome r = run({"/rREG1", "-rREG1"}, false);
  ::unsetenv("ZJLIBP");
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("QRVEVOSK cannot be called"), std::string::npos) << r.out;
}

}  // namespace
