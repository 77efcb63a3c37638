// The DEMO sample end to end, as scripts/run sets it up: an installation made from
// samples/demo, the real daemon, region DEMO with two task processes, and qrvterm in a
// real terminal (tmux on a socket of its own). The form must appear, an update must reach
// DEMOFILE (a restarted program reads it back), CLEAR leaves, PF3 ends the terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "outside/regionbuild/test_support.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing_region::run_shell;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// scripts/run on this build tree: the installation, the daemon, the region and qrvterm in
// the terminal. What it ended with and the region's state after go to run.out and state.
const char* kRunScript = R"SH(set -u
build="$1"; src="$2"; dir="$3"
rc=0
QRV_BUILD_DIR="$build" "$src/scripts/run" "$dir" || rc=$?
echo "QRVTERM ENDED $rc" > "$dir/run.out"
. "$src/scripts/installation.sh"
state="$(region_state)"
echo "REGION STATE $state" > "$dir/state"
sleep 600
)SH";

class DemoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/qrvdemo.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = "qrvdemo" + std::to_string(::getpid());
    std::ofstream(dir_ + "/run.sh") << kRunScript;
    const std::string cmd = "SHELL=/bin/sh tmux -L " + socket_ + " -f /dev/null new-session -d -x 100 -y 30 " +
                            "-e TERM=tmux-256color -e LANG=C.UTF-8 \"exec bash " + dir_ + "/run.sh " +
                            QRV_BUILD_DIR + " " + QRV_SOURCE_DIR + " " + dir_ + "\"";
    started_ = sh(cmd) == 0;
    socket_path_ = run_shell("tmux -L " + socket_ + " display-message -p '#{socket_path}' 2>/dev/null").output;
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }

  // The terminal goes first, then scripts/stop ends the installation; whatever it leaves
  // (it should leave nothing) is killed and its shared memory object removed.
  void TearDown() override {
    if (dir_.empty()) return;
    const std::string src = QRV_SOURCE_DIR;
    sh("tmux -L " + socket_ + " kill-server 2>/dev/null");
    std::error_code ec;
    if (!socket_path_.empty()) fs::remove(socket_path_, ec);
    run_shell(src + "/scripts/stop " + dir_, 60000);
    run_shell("dir=" + dir_ + "; . " + src + "/scripts/installation.sh; " +
              "for p in $(installation_processes); do kill -9 $p; done; shm=$(shm_object); " +
              "[ -z \"$shm\" ] || rm -f \"$shm\"");
    fs::remove_all(dir_, ec);
  }

  std::string screen() { return run_shell("tmux -L " + socket_ + " capture-pane -p -t 0 2>/dev/null").output; }
  bool shows(const std::string& what, int limit_ms = 30000) {
    return wait_until([&] { return screen().find(what) != std::string::npos; }, limit_ms, 100);
  }
  void keys(const std::string& args) { sh("tmux -L " + socket_ + " send-keys -t 0 " + args); }
  std::string diagnosis() {
    return screen() + "\n--- run.out\n" + read_file(dir_ + "/run.out") + "\n--- console.log\n" +
           read_file(dir_ + "/console.log") + "\n--- qrvmsg.log\n" + read_file(dir_ + "/qrvmsg.log");
  }

  std::string dir_;
  std::string socket_;
  std::string socket_path_;
  bool started_ = false;
};

TEST_F(DemoEndToEnd, FormUpdateClearRestartAndEnd) {
  ASSERT_TRUE(started_);
  // The form of the first task.
  ASSERT_TRUE(shows("DEMO - CUSTOMER VISITS", 90000)) << diagnosis();
  EXPECT_NE(screen().find("ENTER show/update  PF5 log  PF6 remind  CLEAR leave  PF3 end"), std::string::npos) << diagnosis();

  // A known customer with a new name: read, rewritten, one visit.
  keys("000100 Tab NEWNAME Enter");
  ASSERT_TRUE(shows("CUSTOMER 000100 UPDATED")) << diagnosis();
  EXPECT_TRUE(shows("Visits:  00001")) << diagnosis();
  EXPECT_TRUE(shows("Name:    NEWNAME")) << diagnosis();

  // An unknown customer.
  keys("000999 Enter");
  EXPECT_TRUE(shows("CUSTOMER 000999 NOT FOUND")) << diagnosis();

  // CLEAR leaves the program: the form goes.
  keys("C-c");
  EXPECT_TRUE(wait_until([&] { return screen().find("DEMO - CUSTOMER VISITS") == std::string::npos; }, 30000, 100))
      << diagnosis();

  // DEMO starts it afresh: what it shows now comes from the file.
  keys("DEMO Enter");
  ASSERT_TRUE(shows("DEMO - CUSTOMER VISITS")) << diagnosis();
  keys("000100 Enter");
  ASSERT_TRUE(shows("Visits:  00002")) << diagnosis();
  EXPECT_TRUE(shows("Name:    NEWNAME")) << diagnosis();

  // PF3 ends the terminal's session; the region keeps running.
  keys("F3");
  EXPECT_TRUE(
      wait_until([&] { return read_file(dir_ + "/run.out").find("QRVTERM ENDED 0") != std::string::npos; }, 30000, 100))
      << diagnosis();
  EXPECT_TRUE(shows("TERMINAL DISCONNECTED")) << diagnosis();
  EXPECT_NE(read_file(dir_ + "/state").find("REGION STATE 2"), std::string::npos) << diagnosis();
}

}  // namespace
}  // namespace qrv
