// The region utilities' command lines: a bad switch in a bare installation, a daemon that
// is not there, and, with a real daemon, the table named by /o and the last of /w /i.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks every 50 ms until the limit, for effects that other processes bring about in their own
// time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, since the condition may have become true during the final sleep.
  return done();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping by one character counts overlapping matches too: "aa" is found twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(RegionCommandLines, BadSwitchInABareInstallation) {
  // No configuration is created, so the switch error has to be reported without one.
  Installation inst;
  for (const char* program : {"qrvzjp", "qrvrem", "qrvgtrtd", "qrvgrtrm"}) {
    RunResult r = run_program(program, {"/Qbogus"});
    EXPECT_EQ(r.exit_code, 8) << program << r.output;
    EXPECT_NE(r.output.find("ZJ command parameter error: /Qbogus"), std::string::npos) << program << r.output;
  }
  // A dash introduces a switch as well as a slash does. The help text comes with exit code 8, the
  // same as a bad switch.
  RunResult r = run_program("qrvzjp", {"-H"});
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_NE(r.output.find("      /p{password}     Password for VOSK signon"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CD0023"), std::string::npos) << r.output;
}

std::string hex64(std::string text) {
  // The text is cut or filled with zero bytes to 64, so the result has 128 digits whatever the
  // input.
  text.resize(64, '\0');
  std::string out;
  char b[3];
  // The characters are taken as unsigned: a negative char would be widened by %02x to eight digits
  // and no longer fit the buffer.
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// What the utilities hand the daemon client, recorded by a client of the test's own.
TEST(RegionCommandLines, RequestsHandedToTheDaemonClient) {
  Installation inst;
  ASSERT_TRUE(inst.create_config());
  fs::create_directories(inst.zjdir() + "/lib");
  fs::copy_file(std::string(QRV_REGION_TEST_MODS) + "/qrv0crtp.so", inst.zjdir() + "/lib/qrv0crtp.so");
  const std::string log = inst.zjdir() + "/crtp.log";
  // The programs run as children and inherit the variable, which tells the recording client where
  // to write.
  setenv("CRTP_LOG", log.c_str(), 1);
  // want is the recorded line: two numbers, then the 64 bytes of text in hex. The cases show that
  // /i after /w turns 7 into 9, that the password is cut to 8 characters ("SecRet12345" to
  // "SecRet12"), and that the user name keeps its case while the table name is raised to upper
  // case.
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"qrvzjp", {}, "7 0 " + hex64("")},
      {"qrvzjp", {"/w", "/i"}, "9 0 " + hex64("")},
      {"qrvzjp", {"/uAdmin"}, "7 0 " + hex64("")},  // no password: no sign-on text
      {"qrvzjp", {"-i", "/uAdmin", "/pSecRet12345"}, "9 0 " + hex64("/PSecRet12 /UAdmin")},
      {"qrvrem", {"/rR1", "/osit1"}, "0 0 " + hex64("/OSIT1    ")},  // the name as 8 characters
      {"qrvrem", {"/rR1"}, "0 0 " + hex64("")},
  };
  for (const Case& c : cases) {
    // Starting from no log makes the comparison below cover just this case's request, and exactly
    // one of it.
    std::filesystem::remove(log);
    RunResult r = run_program(c.program, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.program << r.output;
    EXPECT_EQ(file_text(log), c.want + "\n") << c.program << " " << (c.args.empty() ? "" : c.args[0]);
  }
  unsetenv("CRTP_LOG");
}

TEST(RegionCommandLines, NoDaemon) {
  Installation inst;
  // The configuration exists here, so what the programs report is the absent daemon and not an
  // unusable installation.
  ASSERT_TRUE(inst.create_config());
  RunResult r = run_program("qrvrem", {"/rR1"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("CD0051"), std::string::npos) << r.output;
  // CD0051 must come alone: neither of these two messages may follow it.
  EXPECT_EQ(r.output.find("CD0052"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("CD0054"), std::string::npos) << r.output;
  r = run_program("qrvzjp", {"/uADMIN"});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_NE(r.output.find("CD0026"), std::string::npos) << r.output;
}

TEST(RegionCommandLines, ARegionThatIsNotThereIsNamed) {
  Installation inst;
  ASSERT_TRUE(inst.create_config());
  // Both programs answer alike, with exit code 12 and the region's name in the message.
  for (const char* program : {"qrvgrtrm", "qrvrem"}) {
    RunResult r = run_program(program, {"/rNOSUCH"});
    EXPECT_EQ(r.exit_code, 12) << program << r.output;
    EXPECT_NE(r.output.find("ZJCD1001E Region directory for NOSUCH not usable"), std::string::npos)
        << program << r.output;
  }
}

// An installation whose path leaves no room for the daemon's socket name: qrvzjs says the
// daemon did not start and shows why from the daemon's own output.
TEST(RegionCommandLines, ADaemonThatCannotStartIsSaidWithItsReason) {
  const char* tmp = std::getenv("TMPDIR");
  // A Unix socket's path is limited to about a hundred bytes, so a directory name of 200
  // characters exceeds it whatever the temporary directory is.
  const std::string deep = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/" + std::string(200, 'd');
  fs::create_directories(deep);
  // The value is copied because setenv may invalidate the pointer getenv returned. tmp is used
  // later just to tell whether the variable was set at all.
  const std::string saved = tmp != nullptr ? tmp : "";
  ::setenv("TMPDIR", deep.c_str(), 1);
  {
    // The inner block ends the installation's life while TMPDIR still names the deep directory,
    // before that directory is removed.
    Installation inst;
    fs::copy_file(std::string(QRV_BUILD_DIR) + "/bin/qrvmd", inst.zjdir() + "/bin/qrvmd");
    ASSERT_TRUE(inst.create_config());
    RunResult r = run_program("qrvzjs", {});
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("ZJCD0160E Console daemon could not be started"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("socket path too long"), std::string::npos) << r.output;
  }
  if (tmp != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  fs::remove_all(deep);
}

TEST(RegionCommandLines, NamedTableAndImmediateShutdown) {
  Installation inst;
  const std::string build = QRV_BUILD_DIR;
  for (const char* p : {"qrvmd", "qrvgglbl", "qrvgdied", "qrvgrtrm"})
    fs::copy_file(build + "/bin/" + p, inst.zjdir() + "/bin/" + p);
  // The test's own program is installed under the name qrvevosk, so the region starts it as its
  // task process; the log it writes is read further down.
  fs::copy_file(build + "/test/region_standin", inst.zjdir() + "/bin/qrvevosk");
  ASSERT_TRUE(inst.create_config());
  std::string out;
  // Two tables are loaded: SIT1 is usable and asks for one task process, NOGRP names a group G9
  // that is not defined.
  ASSERT_TRUE(inst.load_definitions("[GROUP G1]\n[SIT SIT1]\nGROUPS = G1\nTASKS = 1\n[SIT NOGRP]\nGROUPS = G9\n", &out)) << out;
  // Reads the file anew at each call, so it can be polled and shows the latest messages when a
  // check fails.
  auto console = [&] { return file_text(inst.zjdir() + "/console.log"); };

  RunResult r = run_program("qrvzjs", {});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string daemon = inst.global_value("DAEMONPID");
  // A table naming a group that does not exist: the build fails and leaves nothing.
  r = run_program("qrvrem", {"/rR1", "/oNOGRP"});
  // The failure shows up on the console in its own time, so it is waited for and not read off the
  // program's exit code.
  EXPECT_TRUE(eventually([&] { return console().find("region-global process failed 0002") != std::string::npos; }))
      << console() << r.output;
  EXPECT_NE(file_text(inst.zjdir() + "/qrvmsg.log").find("SI1860"), std::string::npos)
      << file_text(inst.zjdir() + "/qrvmsg.log") << file_text(inst.zjdir() + "/qrvmd.out");
  // The key is 0 again and no task process has been reported, so the same region R1 can be started
  // with the good table next.
  EXPECT_EQ(inst.region_value("SHMKEY"), "0");
  EXPECT_EQ(count_of(console(), "CD0127"), 0u) << console();
  r = run_program("qrvrem", {"/rR1", "/osit1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // One task process: the table given in lower case was found as SIT1.
  EXPECT_TRUE(eventually([&] { return count_of(console(), "CD0127") == 1; })) << console();
  // The task process not only started but got as far as connecting to the region.
  EXPECT_TRUE(eventually([&] {
    return file_text(inst.region_files() + "/standin.log").find(" connect 11") != std::string::npos;
  }));
  // The last of /w and /i counts: an immediate shutdown ends the region and the daemon.
  r = run_program("qrvzjp", {"/w", "/i"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The shutdown goes on after qrvzjp has returned, so its end is waited for, with more time than
  // the usual 20 seconds.
  EXPECT_TRUE(eventually([&] { return console().find("CD0101") != std::string::npos; }, 40s)) << console();
  EXPECT_NE(console().find("CD0112"), std::string::npos) << console();
  // Still one: no further task process was started while the region was going down.
  EXPECT_EQ(count_of(console(), "CD0127"), 1u) << console();
  // Both keys are back at 0, the daemon's queue and the region's shared memory alike.
  EXPECT_EQ(inst.global_value("MSGQKEY"), "0");
  EXPECT_EQ(inst.region_value("SHMKEY"), "0");
  if (!daemon.empty() && daemon != "0") ::kill(std::stoi(daemon), 0);
}

}  // namespace
}  // namespace qrv::testing_region
