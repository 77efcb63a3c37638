// Triggers on a real region: the daemon, region R1 started with qrvrem, its region-global
// process and two real task processes. The writer QTWRITE and the trigger program QTRIGGER
// record what they did in ZJDIR/qtrig.log; the writers are started as scheduled
// transactions by a short-lived process attached to the region's area.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "global/lock.h"
#include "global/process_state.h"
#include "global/records/schedule_request.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "region/area/area.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kDefinitions = R"([GROUP G1]
[TRANSACTION CQIT G1]
PROGRAM = QRVZCQIT
[PROGRAM QTWRITE G1]
[PROGRAM QTRIGGER G1]
[TRANSACTION QWP1 G1]
PROGRAM = QTWRITE
[TRANSACTION QWRR G1]
PROGRAM = QTWRITE
[TRANSACTION QWNT G1]
PROGRAM = QTWRITE
[TRANSACTION QTR3 G1]
PROGRAM = QTRIGGER
[TRANSACTION QTRR G1]
PROGRAM = QTRIGGER
[TDQUEUE QLV3 G1]
KIND = INTRA
TRIGGERLEVEL = 3
TRANSACTION = QTR3
[TDQUEUE QREC G1]
KIND = INTRA
RECOVERABLE = YES
TRIGGERLEVEL = 3
TRANSACTION = QTRR
[TDQUEUE QNOT G1]
KIND = INTRA
TRIGGERLEVEL = 1
TRANSACTION = QTR3
TERMINAL = XT01
TERMINALTRIGGER = YES
[SIT S1]
GROUPS = G1
TASKS = 2
)";

class RegionTriggers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string build = QRV_BUILD_DIR;
    for (const char* p : {"qrvmd", "qrvgglbl", "qrvgdied", "qrvgrtrm", "qrvevosk"})
      fs::copy_file(build + "/bin/" + p, inst_.zjdir() + "/bin/" + p);
    // The task processes work in the installation's library directory.
    fs::create_directories(inst_.zjdir() + "/lib");
    const std::string tranp = build + "/test/qtrigmods;" + build + "/lib";
    ::setenv("ZJTRANP", tranp.c_str(), 1);
    ASSERT_TRUE(inst_.create_config());
    std::string out;
    ASSERT_TRUE(inst_.load_definitions(kDefinitions, &out)) << out;
    inst_.set_region_value("SIT", "S1");
    inst_.set_region_value("TRANPATH", tranp);
    RunResult r = run_program("qrvzjs", {});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = run_program("qrvrem", {"/rR1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(eventually([&] { return count_of(console(), "CD0127") >= 2; })) << console();
    key_ = static_cast<uint32_t>(std::stoul(inst_.region_value("SHMKEY")));
  }
  void TearDown() override {
    (void)run_program("qrvzjp", {"/i"});
    inst_.end_processes();
    ::unsetenv("ZJTRANP");
  }

  std::string console() { return file_text(inst_.zjdir() + "/console.log"); }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    std::istringstream in(file_text(inst_.zjdir() + "/qtrig.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  size_t logged(const std::string& what) {
    size_t n = 0;
    for (const std::string& l : log()) n += l.rfind(what, 0) == 0;
    return n;
  }
  // Waits until `n` lines begin with `what`.
  bool wait_logged(const std::string& what, size_t n) {
    return eventually([&] { return logged(what) >= n; });
  }

  // Hands transaction `id` to the region's scheduling step, as a start without data, from a
  // child attached to the area as the region programs attach.
  void start(const char* id) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OsCalls os;
      if (!bind_os_calls_by_name(&os).ok()) os = platform_os_calls();
      static GlobalRequestAnchor anchor;
      static uint32_t rc_area = 0;
      std::string error;
      if (area::attach(key_, &anchor, &rc_area, os, &error) != 0) ::_exit(2);
      RegionArea* a = anchor.area;
      area::lock();
      ElementHeader* e = region_get(a, kScheduleRequestLength, kTypeScheduleReady);
      if (e == nullptr) ::_exit(3);
      auto* b = reinterpret_cast<uint8_t*>(e);
      std::memset(b + 8, 0, kScheduleRequestLength - 8);
      e->link.clear();
      std::memcpy(b + offsetof(ScheduleRequest, transaction), id, 4);
      b[offsetof(ScheduleRequest, kind)] = kScheduleStart;
      schedule_on_task(a, e);
      area::unlock();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  void go(const char* word) { std::ofstream(inst_.zjdir() + "/qgo") << word << "\n"; }

  Installation inst_;
  uint32_t key_ = 0;
};

// A plain queue of level 3: the first two writes trigger nothing, the third runs the trigger
// transaction once with start code "QD" and no terminal, the fourth again.
TEST_F(RegionTriggers, APlainQueueTriggersAtItsLevelAndOnEveryWriteAfter) {
  for (size_t n = 1; n <= 4; ++n) {
    start("QWP1");
    ASSERT_TRUE(wait_logged("QWP1 ", n)) << console();
    if (n < 3) {
      EXPECT_EQ(logged("TRIGGER"), 0u) << n;
    } else {
      ASSERT_TRUE(wait_logged("TRIGGER QTR3", n - 2)) << console();
    }
  }
  EXPECT_EQ(logged("QWP1 resp 0 rcode 00"), 4u);
  EXPECT_EQ(logged("TRIGGER QTR3 QD ...."), 2u);
  EXPECT_EQ(logged("TRIGGER"), 2u);
}

// A recoverable queue triggers at commit: three writes held by a task that waits run
// nothing; its commit runs the trigger once. A rollback of three more drops the trigger.
TEST_F(RegionTriggers, ARecoverableQueueTriggersAtCommitAndNotAfterARollback) {
  start("QWRR");
  ASSERT_TRUE(wait_logged("QWRR wrote", 1)) << console();
  EXPECT_EQ(log().back(), "QWRR wrote resp 0 rcode 00 resp 0 rcode 00 resp 0 rcode 00");
  // The other task process is free: a plain queue's trigger runs on it meanwhile, and the
  // held writes' trigger has still not run.
  for (int i = 0; i < 3; ++i) start("QWP1");
  ASSERT_TRUE(wait_logged("TRIGGER QTR3", 1)) << console();
  EXPECT_EQ(logged("TRIGGER QTRR"), 0u);
  go("commit");
  ASSERT_TRUE(wait_logged("QWRR commit resp 0", 1)) << console();
  ASSERT_TRUE(wait_logged("TRIGGER QTRR QD ....", 1)) << console();

  // Rolled back: the queue is as the commit left it (3 items), so a trigger would run.
  start("QWRR");
  ASSERT_TRUE(wait_logged("QWRR wrote", 2)) << console();
  go("rollback");
  ASSERT_TRUE(wait_logged("QWRR rollback resp 0", 1)) << console();
  // A later plain trigger has run after the rollback; the dropped one stays away for 3 s.
  start("QWP1");
  ASSERT_TRUE(wait_logged("TRIGGER QTR3", 2)) << console();
  EXPECT_FALSE(eventually([&] { return logged("TRIGGER QTRR") > 1; }, 3s)) << console();
  EXPECT_EQ(logged("TRIGGER QTRR"), 1u);
}

// A trigger whose terminal is not installed is lost: the write answers IOERR "NOTRG" and
// the item stays in the queue.
TEST_F(RegionTriggers, ATriggerTerminalNotInstalledLosesTheTriggerAndKeepsTheItem) {
  start("QWNT");
  ASSERT_TRUE(wait_logged("QWNT read", 1)) << console();
  EXPECT_EQ(log(), (std::vector<std::string>{"QWNT write resp 17 rcode 04 NOTRG",
                                            "QWNT read resp 0 rcode 00 item KEPT"}));
}

}  // namespace
}  // namespace qrv::testing_region
