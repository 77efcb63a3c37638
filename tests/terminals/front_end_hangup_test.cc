// The terminal program in a real terminal (tmux on a socket of its own) on a fixture region:
// a hang-up while the terminal is idle ends it cleanly, its entry gone and the terminal
// restored.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "global/lock.h"
#include "global/tmp/terminals.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
// Strips newlines and spaces from the end only, so that tmux output can serve as a path, a number
// or a value to compare: "1\n" becomes "1".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class FrontEndHangUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    fx_.area()->region_state = kStateRunning;
    fs::create_directories(inst_.zjdir() + "/lib");
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(inst_.put_key(fx_.key()));
    // Set last in SetUp: an empty name tells TearDown that a skip or a failed assertion came first
    // and no tmux server was started. The process id keeps the sockets of parallel runs apart.
    socket_ = "qrvhup" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (socket_.empty()) return;
    // 0 means no process to kill, either not yet known or already seen to end; a kill with pid 0
    // would hit the test's own process group.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    sh("tmux -L " + socket_ + " kill-server 2>/dev/null");
    std::error_code ec;
    if (!socket_path_.empty()) fs::remove(socket_path_, ec);
  }

  std::string tmux(const std::string& args) { return testing_region::run_shell("tmux -L " + socket_ + " " + args + " 2>/dev/null").output; }
  std::string screen() { return tmux("capture-pane -p -t 0"); }
  // Only the yes or no leaves the lock; the entry itself may go as soon as the area is unlocked.
  bool installed(const char* id) {
    lock_area();
    const bool found = tmp::terminal_lookup(fx_.area(), id) != nullptr;
    unlock_area();
    return found;
  }

  RegionFixture fx_;
  testing_region::Installation inst_{"DEMO"};
  std::string socket_;
  std::string socket_path_;
  pid_t pid_ = 0;
};

TEST_F(FrontEndHangUp, AHangUpWhileIdleRemovesTheEntryAndRestoresTheTerminal) {
  const std::string pidfile = inst_.zjdir() + "/qrvterm.pid";
  // The inner sh writes its own pid and then becomes qrvterm by exec, so the pid file names
  // qrvterm itself. The backslashes keep $$ and $? from the shell that system() starts. The
  // closing sleep keeps the pane open for the screen checks.
  const std::string cmd = "SHELL=/bin/sh tmux -L " + socket_ + " -f /dev/null new-session -d -x 100 -y 30 " +
                          "-e TERM=tmux-256color -e LANG=C.UTF-8 -e ZJDIR=" + inst_.zjdir() +
                          " -e ZJMSGF=" + QRV_BUILD_DIR + "/share/qrvmsg.txt -e ZJMODP=" + QRV_BUILD_DIR +
                          "/test/taskproclib \"sh -c 'echo \\$\\$ > " + pidfile + "; exec " + QRV_BUILD_DIR +
                          "/bin/qrvterm /rDEMO'; echo QRVTERM ENDED \\$?; exec sleep 600\"";
  ASSERT_EQ(sh(cmd), 0);
  // Asked while the server runs, since TearDown needs the path after killing it.
  socket_path_ = trimmed(tmux("display-message -p '#{socket_path}'"));
  // The pid is written before qrvterm starts, so once the entry exists the file can be read.
  ASSERT_TRUE(wait_until([&] { return installed("A000"); }, 20000)) << screen();
  pid_ = std::stoi(trimmed(read_file(pidfile)));
  // The terminal program has the terminal in its own mode while it runs.
  ASSERT_TRUE(wait_until([&] { return trimmed(tmux("display-message -p -t 0 '#{alternate_on}'")) == "1"; }, 20000))
      << screen();
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  // Waits for the text without its code, so a nonzero end fails at the check below instead of
  // running into the time limit.
  ASSERT_TRUE(wait_until([&] { return screen().find("QRVTERM ENDED") != std::string::npos; }, 20000)) << screen();
  pid_ = 0;
  EXPECT_NE(screen().find("QRVTERM ENDED 0"), std::string::npos) << screen();
  EXPECT_FALSE(installed("A000"));
  // The terminal is restored: out of the program's screen, the cursor shown.
  EXPECT_EQ(trimmed(tmux("display-message -p -t 0 '#{alternate_on}'")), "0") << screen();
  EXPECT_EQ(trimmed(tmux("display-message -p -t 0 '#{cursor_flag}'")), "1") << screen();
  EXPECT_NE(screen().find("TERMINAL DISCONNECTED"), std::string::npos) << screen();
  // The search for TERMINAL DISCONNECTED would also match the error form of that line, so the
  // error ending is ruled out separately.
  EXPECT_EQ(screen().find("DUE TO ERROR"), std::string::npos) << screen();
}

}  // namespace
}  // namespace qrv
