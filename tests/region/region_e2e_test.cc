// A whole installation end to end: the launcher, the real daemon, region R1 built from its
// definitions with two stand-in task processes, a killed task relayed and replaced, a
// forced dump, shutdown by transaction and at once, a killed region-global process, and
// the daemon's own shutdown. Nothing may be left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/qrvgdump/dump_records.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kDefinitions = R"([GROUP G1]
[TRANSACTION CQIT G1]
PROGRAM = QRVZCQIT
[SIT S1]
GROUPS = G1
TASKS = 2
)";

bool alive(pid_t pid) {
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class RegionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string build = QRV_BUILD_DIR;
    for (const char* p : {"qrvmd", "qrvgglbl", "qrvgdied", "qrvgrtrm"})
      fs::copy_file(build + "/bin/" + p, bin(p));
    fs::copy_file(build + "/test/region_standin", bin("qrvevosk"));
    ASSERT_TRUE(inst_.create_config());
    std::string out;
    ASSERT_TRUE(inst_.load_definitions(kDefinitions, &out)) << out;
    // The region starts with its table S1.
    inst_.set_region_value("SIT", "S1");
  }
  void TearDown() override { inst_.end_processes(); }
  std::string bin(const char* p) { return inst_.zjdir() + "/bin/" + p; }
  std::string console() { return file_text(inst_.zjdir() + "/console.log"); }
  std::string standin_log() { return file_text(inst_.region_files() + "/standin.log"); }
  RunResult run(const char* program, const std::vector<std::string>& args, int timeout_ms = 30000) {
    return run_program(program, args, timeout_ms);
  }
  std::string shm_name() {
    const std::string key = inst_.region_value("SHMKEY");
    if (key.empty() || key == "0") return "";
    char name[32];
    std::snprintf(name, sizeof name, "/dev/shm/qrv.%08lx", std::stoul(key));
    return name;
  }
  // Pids of the stand-ins that connected.
  std::vector<pid_t> standins() {
    std::vector<pid_t> out;
    std::istringstream in(standin_log());
    std::string line;
    while (std::getline(in, line))
      if (line.find(" connect ") != std::string::npos) out.push_back(std::stoi(line));
    return out;
  }
  size_t live_standins() {
    size_t n = 0;
    for (pid_t p : standins()) n += alive(p);
    return n;
  }
  // Starts R1 and waits until both stand-ins wait for work.
  void start_region() {
    const size_t before = count_of(console(), "CD0127");
    const size_t connected = standins().size();
    RunResult r = run("qrvrem", {"/rR1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("CD0050"), std::string::npos) << r.output;
    ASSERT_TRUE(eventually([&] {
      return count_of(console(), "CD0127") >= before + 2 && standins().size() >= connected + 2;
    })) << console() << standin_log();
  }

  Installation inst_;
};

TEST_F(RegionEndToEnd, WholeInstallation) {
  // 1. The launcher starts the daemon once.
  RunResult r = run("qrvzjs", {});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("CD0161"), std::string::npos) << r.output;
  r = run("qrvzjs", {});
  EXPECT_NE(r.output.find("CD0159"), std::string::npos) << r.output;

  // 2. The region starts with its two task processes.
  start_region();
  EXPECT_NE(console().find("CD0120"), std::string::npos) << console();
  EXPECT_EQ(count_of(standin_log(), " connect 11"), 1u) << standin_log();
  const std::string shm = shm_name();
  ASSERT_FALSE(shm.empty());
  EXPECT_TRUE(fs::exists(shm));

  // 3. A second start is refused.
  r = run("qrvrem", {"/rR1"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("CD0052"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CD0051"), std::string::npos) << r.output;

  // 4. A killed task process is relayed and replaced.
  const pid_t victim = standins().front();
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return count_of(console(), "CD0154") == 1 && count_of(console(), "CD0127") == 3; }))
      << console();
  EXPECT_TRUE(eventually([&] { return live_standins() == 2; })) << standin_log();

  // 5. A forced dump.
  r = run("qrvgtrtd", {"/rR1", "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("FD0001"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("R1"), std::string::npos) << r.output;
  dump::DumpSummary dumped;
  ASSERT_TRUE(dump::summarize_dump(inst_.region_files() + "/qrvdumpa.rec", &dumped));
  EXPECT_EQ(std::string(dumped.request.code, 8), "DUMP    ");
  EXPECT_EQ(std::string(dumped.request.caller, 8), "qrvgtrtd");
  EXPECT_EQ(dumped.request.kind, 8);
  EXPECT_EQ(dumped.request.force, 0xFF);
  EXPECT_NE(dumped.lock_owner, 0u);  // taken by qrvgtrtd for the dump

  // 6. Shutdown by transaction: a stand-in receives CQIT and ends the region.
  const size_t failures = count_of(console(), "CD0154");
  r = run("qrvgrtrm", {"/rR1", "/tCQIT"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("ST0005"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ST0006"), std::string::npos) << r.output;
  EXPECT_TRUE(eventually([&] { return standin_log().find("kind 01 tran CQIT") != std::string::npos; }))
      << standin_log();
  // The other task process learns that the region ended and leaves.
  EXPECT_TRUE(eventually([&] { return live_standins() == 0; })) << standin_log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(shm); })) << console();
  EXPECT_TRUE(eventually([&] { return console().find("CD0130") != std::string::npos; })) << console();
  EXPECT_EQ(inst_.region_value("SHMKEY"), "0");
  EXPECT_TRUE(eventually([&] { return count_of(console(), "CD0131") >= 2; })) << console();
  EXPECT_EQ(count_of(console(), "CD0154"), failures) << console();  // ended, not failed

  // 7. Immediate shutdown.
  start_region();
  const std::string shm2 = shm_name();
  const size_t globals_ended = count_of(console(), "CD0130");
  r = run("qrvgrtrm", {"/rR1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("ST0007"), std::string::npos) << r.output;
  EXPECT_TRUE(eventually([&] { return !fs::exists(shm2) && live_standins() == 0; })) << console();
  // The next start is refused as "already active" until the daemon has reaped the region.
  EXPECT_TRUE(eventually([&] { return count_of(console(), "CD0130") > globals_ended; })) << console();

  // 8. A killed region-global process leaves a stale area that the next start replaces.
  start_region();
  const std::string shm3 = shm_name();
  std::string cmd = console();
  pid_t global = 0;
  const std::regex started("CD0120I? Region R1 started, region-global process ([0-9]+)");
  for (auto it = std::sregex_iterator(cmd.begin(), cmd.end(), started);
       it != std::sregex_iterator(); ++it)
    global = std::stoi((*it)[1]);
  ASSERT_GT(global, 0) << cmd;
  ASSERT_EQ(::kill(global, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !alive(global); }));
  // Its task processes wait on an area nobody serves any more: ended here.
  for (pid_t p : standins())
    if (alive(p)) ::kill(p, SIGKILL);
  EXPECT_TRUE(eventually([&] { return live_standins() == 0; })) << standin_log();
  r = run("qrvgtrtd", {"/rR1"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("FD0002"), std::string::npos) << r.output;
  start_region();
  EXPECT_FALSE(fs::exists(shm3));

  // 9. The daemon refuses a normal shutdown while R1 runs; an immediate one ends it all.
  r = run("qrvzjp", {});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("CD0022"), std::string::npos) << r.output;
  const std::string shm4 = shm_name();
  r = run("qrvzjp", {"/i"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(eventually([&] { return console().find("CD0101") != std::string::npos; }, 40s)) << console();
  EXPECT_NE(console().find("CD0114"), std::string::npos);
  EXPECT_NE(console().find("CD0112"), std::string::npos);

  // 10. Nothing is left.
  EXPECT_TRUE(eventually([&] { return !fs::exists(shm4) && live_standins() == 0; })) << console();
  EXPECT_EQ(inst_.global_value("MSGQKEY"), "0");
  EXPECT_TRUE(!fs::exists(inst_.zjdir() + "/run") || fs::is_empty(inst_.zjdir() + "/run"));
}

}  // namespace
}  // namespace qrv::testing_region
