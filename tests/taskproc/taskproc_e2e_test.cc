// Real task processes: bin/qrvevosk with the real QRVEVOSK, qrveini1 and the command modules,
// started as the daemon starts them, on a region built by the fixture; messages through the
// recording QRVEMESG of test/taskprocmsg and the region library qrvgreq.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "global/chain.h"
#include "global/schd/schedule.h"
#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "outside/rdinstall/rdtable.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/rfh/test_support.h"
#include "global/records/schedule_request.h"
#include "tests/taskproc/region_programs.h"
#include "tests/taskproc/spawn.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing::install_program;
using testing::install_transaction;
using testing::Outcome;

class TaskProcessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/taskproc_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/lib");
    fs::create_directories(dir_ + "/files/sys");
    std::ofstream(dir_ + "/files/sys/global.cfg") << "";
    fs::create_directories(dir_ + "/REG1");
    fs::create_directories(dir_ + "/REG2");
    std::ofstream(dir_ + "/REG2/region.cfg") << "SHMKEY = 0\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome start(const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env = {}) {
    return testing::run_program(QRV_BUILD_DIR "/bin/qrvevosk", args, environment(env),
                                dir_ + "/out");
  }
  std::map<std::string, std::optional<std::string>> environment(
      std::map<std::string, std::optional<std::string>> env) {
    env.emplace("ZJDIR", dir_);
    env.emplace("ZJMODP", std::string(QRV_BUILD_DIR "/test/taskprocmsg"));
    env.emplace("ZJTRANP", std::string(QRV_BUILD_DIR "/test/taskprocmods;" QRV_BUILD_DIR "/lib"));
    env.emplace("ZJMSGREC", dir_ + "/messages");
    env.emplace("ZJLIBP", std::nullopt);
    return env;
  }

  // The region of the two-process tests: its configuration, a definition file whose table T1
  // (group PLTG) lists `entries` (phase letter and program, 9 bytes each), the programs
  // E2EPROG, E2ENEXT and QRVPLTT1, the region's table suffix and state 0.
  void prepare_region(RegionFixture& fx, const std::string& entries, const char* suffix) {
    std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx.key() << "\n";
    ::setenv("ZJRDTP", (dir_ + "/files/sys").c_str(), 1);
    std::vector<install::TableRecord> table = {
        {install::group_key("PLTG"), {}, {}, {}},
        {install::record_key("PLTG", rd::kPlt, "T1"),
         [entries](uint8_t* r) { std::memcpy(r + 81, entries.data(), entries.size()); }, {}, {}},
    };
    ASSERT_EQ(install::write_definition_file(table), "");
    for (const char* p : {"E2EPROG", "E2ENEXT"}) install_program(p);
    install_program("QRVPLTT1", 3, "PLTG    ");
    std::memcpy(reinterpret_cast<uint8_t*>(fx.area()) + 0x13a, suffix, 2);
    fx.area()->region_state = kStateNotStarted;
  }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/messages");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string dir_;
};

// The shutdown command in a task of one of two task processes: the table it names becomes the
// region's, the quiesce program moves the region to state 4, and each process runs that
// table's shutdown phase once and ends on its own.
TEST_F(TaskProcessE2E, AShutdownCommandEndsBothProcessesThroughItsTable) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  prepare_region(fx, "SE2ENEXT ", "NO");
  install_transaction("TSH1", "E2EPROG");

  const std::map<std::string, std::optional<std::string>> env = {{"TC_MARKS", dir_ + "/marks"}};
  const pid_t pid1 = testing::spawn_program(QRV_BUILD_DIR "/bin/qrvevosk", {"/rREG1", "-rREG1"},
                                            environment(env), dir_ + "/out1");
  ASSERT_GT(pid1, 0);
  testing::Reaper reap1(pid1);
  const pid_t pid2 = testing::spawn_program(QRV_BUILD_DIR "/bin/qrvevosk", {"/rREG1", "-rREG1"},
                                            environment(env), dir_ + "/out2");
  ASSERT_GT(pid2, 0);
  testing::Reaper reap2(pid2);
  ASSERT_TRUE(wait_until([&] { return fx.area()->region_state == kStateRunning; }, 15000));
  // Both are connected before the shutdown starts: a late one would be refused at state 4.
  ASSERT_TRUE(wait_until(
      [&] {
        int n = 0;
        for (Pcb* p = fx.area()->task_chain.get(); p != nullptr; p = chain_next<4>(p)) {
          const pid_t owner = static_cast<pid_t>(p->pid.get());
          n += owner == pid1 || owner == pid2;
        }
        return n == 2;
      },
      15000));
  ScheduleRequest w{};
  std::memcpy(w.transaction, "TSH1", 4);
  ASSERT_EQ(schedule_service(&w), 0);
  const Outcome r1 = testing::finish_program(pid1, dir_ + "/out1");
  const Outcome r2 = testing::finish_program(pid2, dir_ + "/out2");
  EXPECT_EQ(r1.code, 0) << r1.out;
  EXPECT_EQ(r2.code, 0) << r2.out;
  EXPECT_EQ(fx.area()->region_state, kStateQuiescing);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fx.area()) + 0x13a, 2), "T1");
  int sdp2 = 0, tsh1 = 0;
  std::ifstream in(dir_ + "/marks");
  for (std::string l; std::getline(in, l);) {
    sdp2 += l.find("E2ENEXT:SDP2") != std::string::npos;
    tsh1 += l.find("E2EPROG:TSH1") != std::string::npos;
  }
  EXPECT_EQ(tsh1, 1);
  EXPECT_EQ(sdp2, 2);  // the shutdown phase of table T1, once in each process
}

TEST_F(TaskProcessE2E, AnUnusableZjdirEndsTheProcessBeforeAnyRegionWork) {
  struct Case {
    std::optional<std::string> zjdir;
    std::string said;
    int code;
  };
  for (const Case& c : {Case{std::nullopt, "ZJDIR invalid: +000000001 \n", 1},
                        Case{std::string(""), "ZJDIR invalid: +000000001 \n", 1},
                        Case{std::string("/tmp/a b"), "ZJDIR invalid: +000000001 /tmp/a b\n", 1},
                        Case{std::string("/nonexistent-zj"),
                             "ZJDIR invalid: +000000002 /nonexistent-zj/lib\n", 2}}) {
    Outcome r = start({"/rREG1", "-rREG1"}, {{"ZJDIR", c.zjdir}});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out, c.said);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(TaskProcessE2E, ARegionThatCannotBeReachedGivesTheInitialisersLine) {
  Outcome none = start({"/rNOSUCH", "-rNOSUCH"});
  EXPECT_NE(none.code, 0);
  EXPECT_NE(none.out.find("qrveini1: step 1 region directories of NOSUCH"), std::string::npos)
      << none.out;
  Outcome stopped = start({"/rREG2", "-rREG2"});
  EXPECT_NE(stopped.code, 0);
  EXPECT_NE(stopped.out.find("qrveini1: step 1 region REG2 not running"), std::string::npos)
      << stopped.out;
  Outcome bad = start({"/rREG/1"});
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.out.find("qrveini1: step 1 region name REG/1 invalid"), std::string::npos)
      << bad.out;
  EXPECT_TRUE(messages().empty());
}

// A task process on the fixture's region: the start-up phase, scheduled work, a stop element.
TEST_F(TaskProcessE2E, ATaskProcessRunsWorkAndStops) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx.key() << "\n";
  fx.area()->region_state = kStateNotStarted;
  Outcome r;
  std::thread child([&] { r = start({"/rREG1", "-rREG1"}); });
  // Work for it, then the stop.
  ScheduleRequest stop{};
  std::memset(stop.transaction, ' ', 4);
  stop.kind = kScheduleStop;
  schedule_service(&stop);
  child.join();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(fx.area()->region_state, kStateRunning);
  std::vector<std::string> m = messages();
  ASSERT_EQ(m.size(), 1u) << r.out;
  EXPECT_EQ(m[0].substr(0, 12), "KC0003      ");
}

// Without the program list table program the region ends and so does the start.
TEST_F(TaskProcessE2E, WithoutTheProgramListTableProgramTheRegionEnds) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx.key() << "\n";
  fx.area()->region_state = kStateNotStarted;
  Outcome r = start({"/rREG1", "-rREG1"},
                    {{"ZJTRANP", std::string(QRV_BUILD_DIR "/test/taskprocmods")}});
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_EQ(fx.area()->region_state, kStateEnded);
  EXPECT_EQ(messages(), (std::vector<std::string>{"KC0002      "}));
}

// A region that has ended runs no shutdown phase.
TEST_F(TaskProcessE2E, AnEndedRegionRunsNoShutdownPhase) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx.key() << "\n";
  ::setenv("ZJRDTP", (dir_ + "/files/sys").c_str(), 1);
  std::vector<install::TableRecord> table = {
      {install::group_key("PLTG"), {}, {}, {}},
      {install::record_key("PLTG", rd::kPlt, "T1"),
       [](uint8_t* r) { std::memcpy(r + 81, "1E2EPROG SE2ENEXT ", 18); }, {}, {}},
  };
  ASSERT_EQ(install::write_definition_file(table), "");
  install_program("E2EPROG");
  install_program("E2ENEXT");
  install_program("QRVPLTT1", 3, "PLTG    ");
  std::memcpy(reinterpret_cast<uint8_t*>(fx.area()) + 0x13a, "T1", 2);
  fx.area()->region_state = kStateNotStarted;
  Outcome r;
  std::thread child([&] { r = start({"/rREG1", "-rREG1"}, {{"TC_MARKS", dir_ + "/marks"}}); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until && fx.area()->region_state != kStateRunning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fx.area()->region_state = kStateEnded;
  ScheduleRequest stop{};
  std::memset(stop.transaction, ' ', 4);
  stop.kind = kScheduleStop;
  ASSERT_EQ(schedule_service(&stop), 0);
  child.join();
  std::ifstream in(dir_ + "/marks");
  std::vector<std::string> marks;
  for (std::string l; std::getline(in, l);) marks.push_back(l);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].substr(0, 13), "E2EPROG:PIP1:");
  std::vector<std::string> m = messages();
  ASSERT_FALSE(m.empty()) << r.out;
  EXPECT_EQ(m.back().substr(0, 12), "KC0003      ");
}

// A task process killed in the middle of a unit of work (its program waits on a pipe after
// changing two recoverable files): another process's read for update of a changed record
// gets the before-image, and a fresh open of each file shows every change backed out.
TEST_F(TaskProcessE2E, AProcessKilledMidUnitOfWorkLeavesNothingHalfCommitted) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx.key() << "\n";
  // The record file handler's registry of units of work is shared through ZJDIR.
  ::setenv("ZJDIR", dir_.c_str(), 1);
  const std::string a = dir_ + "/filea", b = dir_ + "/fileb";
  for (const std::string& f : {a, b}) {
    ASSERT_EQ(rfh::testing::create_file(f, rfh::kIndexed, 8, 8, {0, 4}), "00");
    rfh::testing::Block blk(f, rfh::kIndexed, 8);
    ASSERT_EQ(blk.open(), "00");
    ASSERT_EQ(blk.put("K001base").op(rfh::kWrite), "00");
    blk.close();
  }
  ASSERT_EQ(rfh::call(rfh::kCommit, nullptr), 0);
  install_program("UOWPROG");
  install_transaction("UOW1", "UOWPROG");
  fx.area()->region_state = kStateNotStarted;
  const std::string fifo = dir_ + "/hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = testing::spawn_program(
      QRV_BUILD_DIR "/bin/qrvevosk", {"/rREG1", "-rREG1"},
      environment({{"ZJTRANP", std::string(QRV_BUILD_DIR "/test/taskmods;" QRV_BUILD_DIR "/lib")},
                   {"UOW_FILE_A", a},
                   {"UOW_FILE_B", b},
                   {"UOW_STEPS", "put K001dead;wait " + fifo}}),
      dir_ + "/out");
  ASSERT_GT(pid, 0);
  testing::Reaper reap(pid);
  ScheduleRequest w{};
  std::memcpy(w.transaction, "UOW1", 4);
  ASSERT_EQ(schedule_service(&w), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(fifo + ".ready") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool ready = fs::exists(fifo + ".ready");
  ::kill(pid, SIGKILL);
  Outcome r = testing::finish_program(pid, dir_ + "/out");
  ASSERT_TRUE(ready) << r.out;
  EXPECT_EQ(r.code, -1);
  for (const std::string& f : {a, b}) {
    rfh::testing::Block blk(f, rfh::kIndexed, 8);
    ASSERT_EQ(blk.open(), "00");
    blk.key_at(0, "K001");
    EXPECT_EQ(blk.op(rfh::kReadRandomLock), "00") << f;
    EXPECT_EQ(blk.record(), "K001base") << f;
    blk.close();
  }
  ASSERT_EQ(rfh::call(rfh::kRollback, nullptr), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    int bad = 0;
    for (const std::string& f : {a, b}) {
      rfh::testing::Block blk(f, rfh::kIndexed, 8);
      blk.open(rfh::kOpenInput);
      blk.key_at(0, "K001");
      if (blk.op(rfh::kReadRandom) != "00" || blk.record() != "K001base") ++bad;
    }
    _exit(bad);
  }
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two task processes on one region: exactly one runs "PIP1" and sets the region running, the
// other's connect waits and it runs "PIP2"; scheduled transactions run in either; a stop
// element each ends them with "KC0003".
TEST_F(TaskProcessE2E, TwoProcessesShareTheRegion) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  prepare_region(fx, "1E2EPROG 2E2EPROG SE2ENEXT ", "T1");
  install_transaction("TST1", "E2EPROG");
  install_transaction("TXC1", "E2EPROG");
  install_transaction("TAB1", "E2EPROG");
  install_transaction("TAB2", "E2EPROG");

  const std::map<std::string, std::optional<std::string>> env = {{"TC_MARKS", dir_ + "/marks"}};
  const pid_t pid1 = testing::spawn_program(QRV_BUILD_DIR "/bin/qrvevosk", {"/rREG1", "-rREG1"},
                                            environment(env), dir_ + "/out1");
  ASSERT_GT(pid1, 0);
  testing::Reaper reap1(pid1);
  // The work, then one stop element for each process.
  for (const char* t : {"TST1", "TXC1", "TAB1", "TAB2", "TUND", "TST1"}) {
    ScheduleRequest w{};
    std::memcpy(w.transaction, t, 4);
    ASSERT_EQ(schedule_service(&w), 0);
  }
  const pid_t pid2 = testing::spawn_program(QRV_BUILD_DIR "/bin/qrvevosk", {"/rREG1", "-rREG1"},
                                            environment(env), dir_ + "/out2");
  testing::Reaper reap2(pid2);
  // Stop both once the work is done.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto count = [&](const std::string& what) {
    int n = 0;
    std::ifstream in(dir_ + "/marks");
    for (std::string l; std::getline(in, l);) n += l.find(what) != std::string::npos;
    return n;
  };
  while (std::chrono::steady_clock::now() < until &&
         (count(":TST1") < 2 || count(":TAB1") < 1 || count(":TAB2") < 1 || count(":PIP2") < 1 || count("NEXT:TXC1") < 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 2; ++i) {
    ScheduleRequest stop{};
    std::memset(stop.transaction, ' ', 4);
    stop.kind = kScheduleStop;
    ASSERT_EQ(schedule_service(&stop), 0);
  }
  const Outcome r1 = testing::finish_program(pid1, dir_ + "/out1");
  const Outcome r2 = testing::finish_program(pid2, dir_ + "/out2");
  EXPECT_EQ(r1.code, 0) << r1.out;
  EXPECT_EQ(r2.code, 0) << r2.out;
  EXPECT_EQ(fx.area()->region_state, kStateRunning);
  EXPECT_EQ(count("E2EPROG:PIP1"), 1);
  EXPECT_EQ(count("E2EPROG:PIP2"), 1);
  EXPECT_EQ(count("E2EPROG:TST1"), 2);
  EXPECT_EQ(count("E2EPROG:TXC1"), 1);
  EXPECT_EQ(count("E2ENEXT:TXC1"), 1);  // the program transferred to runs exactly once
  EXPECT_EQ(count("E2EPROG:TAB1"), 1);
  EXPECT_EQ(count("E2EPROG:TAB2"), 1);
  // Each task's number, packed with sign X'C'.
  std::ifstream marks_in(dir_ + "/marks");
  for (std::string l; std::getline(marks_in, l);) {
    EXPECT_EQ(l.size(), l.find_last_of(':') + 9) << l;
    EXPECT_EQ(l.back(), 'C') << l;
  }
  EXPECT_EQ(count("E2ENEXT:SDP2"), 2);  // the shutdown phase in each
  std::vector<std::string> m = messages();
  std::sort(m.begin(), m.end());
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], "KC0000 CSMT TUND");
  EXPECT_EQ(m[1], "KC0001 CSMT TAB1|ZZ01| (USER ABEND)");
  EXPECT_EQ(m[2], "KC0001 CSMT TAB2|AEIV| (LENGERR)");
  // Each process's end with its process id in 9 digits.
  char one[16], two[16];
  std::snprintf(one, sizeof one, "%09d", static_cast<int>(pid1));
  std::snprintf(two, sizeof two, "%09d", static_cast<int>(pid2));
  std::vector<std::string> ends = {m[3], m[4]};
  std::vector<std::string> want = {std::string("KC0003      ") + one,
                                   std::string("KC0003      ") + two};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ends, want);
}

}  // namespace
}  // namespace qrv
