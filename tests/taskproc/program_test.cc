// The task-process program qrvevosk as a real process: its command line, the argument area
// it hands to QRVEVOSK and its exit code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" char** environ;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
};

class TaskProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/taskproc_prog.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs bin/qrvevosk with `args`; the double of QRVEVOSK first on ZJMODP when `fake`.
  Outcome run(std::vector<std::string> args, bool fake, const std::string& rc = "0") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string s(*e);
      if (s.rfind("ZJMODP=", 0) == 0 || s.rfind("FAKE_QRVEVOSK_", 0) == 0) continue;
      env_text.push_back(s);
    }
    env_text.push_back("ZJMODP=" + std::string(fake ? QRV_BUILD_DIR "/test/taskprocmods" : dir_));
    env_text.push_back("FAKE_QRVEVOSK_OUT=" + dir_ + "/args");
    env_text.push_back("FAKE_QRVEVOSK_RC=" + rc);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string program = QRV_BUILD_DIR "/bin/qrvevosk";
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string out = dir_ + "/out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    Outcome r;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    r.out = ss.str();
    return r;
  }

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
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/args"));
}

TEST_F(TaskProgramTest, WithoutQrvevoskItFailsWithAMessage) {
  ::setenv("ZJLIBP", "/nonexistent-lib", 1);
  Outcome r = run({"/rREG1", "-rREG1"}, false);
  ::unsetenv("ZJLIBP");
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("QRVEVOSK cannot be called"), std::string::npos) << r.out;
}

}  // namespace
