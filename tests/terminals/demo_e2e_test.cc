// The DEMO sample end to end, as scripts/run sets it up: an installation made from
// samples/demo, the real daemon, region DEMO with two task processes, and qrvterm in a
// real terminal (tmux on a socket of its own). The form must appear, an update must reach
// DEMOFILE (a restarted program reads it back), CLEAR leaves, PF3 ends the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// scripts/run on this build tree: the installation, the daemon, the region and qrvterm in
// the terminal. What it ended with and the region's state after go to run.out and state.
const char* kRunScript = R"SH(set -u
build="$1"; src="$2"; dir="$3"
rc=0
QRV_BUILD_DIR="$build" "$src/scripts/run" "$dir" || rc=$?
echo "QRVTERM ENDED $rc" > "$dir/run.out"
key="$(sed -n 's/^SHMKEY = //p' "$dir/DEMO/region.cfg" | head -1)"
state=""
if [ -n "$key" ] && [ "$key" != 0 ] && [ -r "$(printf '/dev/shm/qrv.%08x' "$key")" ]; then
  state="$(od -An -tu1 -j305 -N1 "$(printf '/dev/shm/qrv.%08x' "$key")" | tr -d ' ')"
fi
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
    socket_path_ = sh_out("tmux -L " + socket_ + " display-message -p '#{socket_path}' 2>/dev/null");
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }

  void TearDown() override {
    if (dir_.empty()) return;
    const std::string env = "ZJDIR=" + dir_ + " ZJMSGF=" + dir_ + "/qrvmsg.txt ";
    const std::string key = sh_out("sed -n 's/^SHMKEY = //p' " + dir_ + "/DEMO/region.cfg 2>/dev/null | head -1");
    sh(env + std::string(QRV_BUILD_DIR) + "/bin/qrvgrtrm /rDEMO >/dev/null 2>&1");
    sh(env + std::string(QRV_BUILD_DIR) + "/bin/qrvzjp >/dev/null 2>&1");
    sh("tmux -L " + socket_ + " kill-server 2>/dev/null");
    std::error_code ec;
    if (!socket_path_.empty()) fs::remove(socket_path_, ec);
    // Whatever of this installation still runs is ended; its shared memory object goes.
    eventually([&] { return installation_processes().empty(); }, 15s);
    for (pid_t p : installation_processes()) ::kill(p, SIGKILL);
    eventually([&] { return installation_processes().empty(); }, 5s);
    const unsigned long k = key.empty() ? 0 : std::stoul(key);
    if (k != 0) {
      char name[32];
      std::snprintf(name, sizeof name, "/dev/shm/qrv.%08lx", k);
      fs::remove(name, ec);
    }
    fs::remove_all(dir_, ec);
  }

  std::vector<pid_t> installation_processes() {
    std::vector<pid_t> out;
    const std::string want = "ZJDIR=" + dir_;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      std::string env = text_of(e.path().string() + "/environ");
      std::istringstream in(env);
      std::string var;
      while (std::getline(in, var, '\0')) {
        if (var == want) {
          out.push_back(pid);
          break;
        }
      }
    }
    return out;
  }

  std::string screen() { return sh_out("tmux -L " + socket_ + " capture-pane -p -t 0 2>/dev/null"); }
  bool shows(const std::string& what, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return screen().find(what) != std::string::npos; }, limit);
  }
  void keys(const std::string& args) { sh("tmux -L " + socket_ + " send-keys -t 0 " + args); }
  std::string diagnosis() {
    return screen() + "\n--- run.out\n" + text_of(dir_ + "/run.out") + "\n--- console.log\n" +
           text_of(dir_ + "/console.log") + "\n--- qrvmsg.log\n" + text_of(dir_ + "/qrvmsg.log");
  }

  std::string dir_;
  std::string socket_;
  std::string socket_path_;
  bool started_ = false;
};

TEST_F(DemoEndToEnd, FormUpdateClearRestartAndEnd) {
  ASSERT_TRUE(started_);
  // The form of the first task.
  ASSERT_TRUE(shows("DEMO - CUSTOMER VISITS", 90s)) << diagnosis();
  EXPECT_NE(screen().find("ENTER show/update  CLEAR leave  PF3 end"), std::string::npos) << diagnosis();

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
  EXPECT_TRUE(eventually([&] { return screen().find("DEMO - CUSTOMER VISITS") == std::string::npos; }, 30s))
      << diagnosis();

  // DEMO starts it afresh: what it shows now comes from the file.
  keys("DEMO Enter");
  ASSERT_TRUE(shows("DEMO - CUSTOMER VISITS")) << diagnosis();
  keys("000100 Enter");
  ASSERT_TRUE(shows("Visits:  00002")) << diagnosis();
  EXPECT_TRUE(shows("Name:    NEWNAME")) << diagnosis();

  // PF3 ends the terminal's session; the region keeps running.
  keys("F3");
  EXPECT_TRUE(eventually([&] { return text_of(dir_ + "/run.out").find("QRVTERM ENDED 0") != std::string::npos; },
                         30s))
      << diagnosis();
  EXPECT_TRUE(shows("TERMINAL DISCONNECTED")) << diagnosis();
  EXPECT_NE(text_of(dir_ + "/state").find("REGION STATE 2"), std::string::npos) << diagnosis();
}

}  // namespace
