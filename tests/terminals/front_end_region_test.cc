// The terminal front end as a real process on a fixture region: terminal ids, the end of
// the connection by the operator, by a task, by a region shutdown and by a refusal of the
// global request service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/tmp/terminals.h"
#include "global/trace.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "region/area/area.h"
#include "region/qrvgglbl/global_loop.h"
#include "tests/region/installation.h"
#include "tests/region/program_on_region.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

class FrontEndOnRegion : public testing_region::ProgramOnRegion {
 protected:
  void SetUp() override {
    ProgramOnRegion::SetUp();
    ::setenv("ZJMODP", (std::string(QRV_BUILD_DIR) + "/test/taskproclib").c_str(), 1);
    stop_ = inst_.zjdir() + "/stop";
    ::setenv("FE_STOP", stop_.c_str(), 1);
  }
  void TearDown() override {
    ProgramOnRegion::TearDown();
    ::unsetenv("FE_KEYS");
    ::unsetenv("ZJMODP");
  }

  // Starts a front end with its output in `out`.
  pid_t start(const std::string& parameter, const std::string& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string driver = std::string(QRV_BUILD_DIR) + "/test/fe_driver";
      ::execl(driver.c_str(), driver.c_str(), "25", "80", parameter.c_str(), nullptr);
      ::_exit(127);
    }
    pids_.push_back(pid);
    return pid;
  }
  bool installed(const char* id) {
    lock_area();
    const bool found = tmp::terminal_lookup(fx_.area(), id) != nullptr;
    unlock_area();
    return found;
  }
  // Whether elements wait on the chain of the terminal `id`.
  bool work_waits(const char* id) {
    lock_area();
    TerminalEntry* t = tmp::terminal_lookup(fx_.area(), id);
    const bool waiting = t != nullptr && t->elements;
    unlock_area();
    return waiting;
  }

  // The death of task process `pid` as the region learns it: the relay program pushes its
  // death element, then this process, the region's region-global process, runs its loop
  // until the dead block is retired and its terminal side has been told.
  void relay_death(pid_t pid) {
    char word[16];
    std::snprintf(word, sizeof word, "%010dS", static_cast<int>(pid));
    testing_region::RunResult r = testing_region::run_program("qrvgdied", {"/rDEMO", word});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    gglbl::LoopHooks hooks;
    hooks.daemon = [](uint32_t, uint32_t, uint8_t*) { return 0; };
    hooks.message = [](int) {};
    hooks.wait = [](uint32_t) { return 0u; };
    gglbl::GlobalLoop loop(fx_.area(), fx_.anchor(), hooks);
    area::lock();
    for (int i = 0; i < 4 && (fx_.area()->schedule_chain || fx_.area()->dead_chain); ++i) loop.cycle();
    const bool retired = !fx_.area()->schedule_chain && !fx_.area()->dead_chain;
    area::unlock();
    ASSERT_TRUE(retired);
  }

  // With the terminal trace on, a front end (output in `out`) whose Enter reaches a task
  // that writes by `request` (6: its last output; 5: it waits for the answer) and dies;
  // returned once the region has learnt of the death.
  pid_t converse_with_dying_task(uint8_t request, const std::string& out) {
    fx_.area()->terminal_trace = 1;
    pid_t t = task([request](testing::Requester& t) {
      t.stream("1\0\0", 3);
      if (t.call(request) != 0) return 12;
      ::raise(SIGKILL);
      return 13;
    });
    ::setenv("FE_KEYS", "\n", 1);
    pid_t fe = start("/rDEMO", out);
    EXPECT_EQ(finish(t), 128 + SIGKILL) << read_file(out);
    EXPECT_TRUE(installed("A000")) << read_file(out);
    relay_death(t);
    return fe;
  }

  // The front end's "errr" trace entries (point X'16' of the serve loop).
  std::vector<TraceEntry> serve_refusals() {
    lock_area();
    std::vector<TraceEntry> found = trace_entries(fx_.area(), 0x97, 0x16);
    unlock_area();
    return found;
  }

  std::string stop_;
};

TEST_F(FrontEndOnRegion, TwoFrontEndsGetDifferentIdsAndTheirEntriesGoWithThem) {
  const std::string out_a = inst_.zjdir() + "/a.out", out_b = inst_.zjdir() + "/b.out";
  pid_t a = start("/rDEMO", out_a);
  ASSERT_TRUE(wait_until([&] { return installed("A000"); }, 10000)) << read_file(out_a);
  pid_t b = start("/rDEMO", out_b);
  ASSERT_TRUE(wait_until([&] { return installed("B000"); }, 10000)) << read_file(out_b);
  EXPECT_TRUE(installed("A000"));
  std::ofstream(stop_) << "";
  EXPECT_EQ(finish(a), 0) << read_file(out_a);
  EXPECT_EQ(finish(b), 0) << read_file(out_b);
  EXPECT_NE(read_file(out_a).find("TERMINAL DISCONNECTED"), std::string::npos);
  EXPECT_FALSE(installed("A000"));
  EXPECT_FALSE(installed("B000"));
}

TEST_F(FrontEndOnRegion, ATakenIdIsRefusedWith103) {
  const std::string out_a = inst_.zjdir() + "/a.out", out_b = inst_.zjdir() + "/b.out";
  pid_t a = start("/rDEMO /tT001", out_a);
  ASSERT_TRUE(wait_until([&] { return installed("T001"); }, 10000)) << read_file(out_a);
  pid_t b = start("/rDEMO /tT001", out_b);
  EXPECT_EQ(finish(b), 103);
  EXPECT_NE(read_file(out_b).find("ZJSI2103E Error in registration of 3270 terminal"), std::string::npos)
      << read_file(out_b);
  EXPECT_TRUE(installed("T001"));
  std::ofstream(stop_) << "";
  EXPECT_EQ(finish(a), 0);
}

TEST_F(FrontEndOnRegion, ADisconnectFromTheTaskEndsTheTerminal) {
  pid_t t = task([](testing::Requester& t) {
    t.stream("0\0\0", 3);
    if (t.call(6) != 0) return 12;
    return t.call(2) == 0 ? 0 : 13;
  });
  ::setenv("FE_KEYS", "\n", 1);
  const std::string out = inst_.zjdir() + "/fe.out";
  pid_t fe = start("/rDEMO", out);
  EXPECT_EQ(finish(fe), 0) << read_file(out);
  EXPECT_EQ(finish(t), 0);
  EXPECT_NE(read_file(out).find("TERMINAL DISCONNECTED\n"), std::string::npos) << read_file(out);
  EXPECT_EQ(read_file(out).find("DUE TO ERROR"), std::string::npos);
}

TEST_F(FrontEndOnRegion, AShutdownWhileIdleEndsWithSystemShutdown) {
  const std::string out = inst_.zjdir() + "/fe.out";
  pid_t fe = start("/rDEMO", out);
  ASSERT_TRUE(wait_until([&] { return installed("A000"); }, 10000)) << read_file(out);
  fx_.area()->region_state = kStateQuiescing;
  EXPECT_EQ(finish(fe), 0) << read_file(out);
  EXPECT_NE(read_file(out).find("SYSTEM SHUTDOWN"), std::string::npos) << read_file(out);
  EXPECT_FALSE(installed("A000"));
}

// A task that dies after its last output leaves its terminal side still named as its
// partner: the region-global process puts the abend notice on the idle terminal's chain.
// The poll finds work, the pick-up meets a hand-over where only a schedule element may be
// and answers 2: the front end leaves the region and ends with the error text.
TEST_F(FrontEndOnRegion, APickUpRefusedWith2EndsTheTerminalDueToError) {
  const std::string out = inst_.zjdir() + "/fe.out";
  pid_t fe = converse_with_dying_task(6, out);
  EXPECT_EQ(finish(fe), 0) << read_file(out);
  EXPECT_NE(read_file(out).find("TERMINAL DISCONNECTED DUE TO ERROR\n"), std::string::npos) << read_file(out);
  EXPECT_FALSE(installed("A000"));
  EXPECT_FALSE(connection_of(fe));
  std::vector<TraceEntry> refused = serve_refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind & ~kKindNoLock, kKindError);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(refused[0].a), 4), "errr");
  const uint8_t response_state_class_request[4] = {2, kRequesterIdle, kClassTerminalSide, 3};
  EXPECT_EQ(std::memcmp(refused[0].b, response_state_class_request, 4), 0);
}

// A task that dies while its terminal waits for its answer: the abend notice is the last
// hand-over of the conversation, so the terminal shows it and stays connected.
TEST_F(FrontEndOnRegion, ATaskDyingMidConversationLeavesTheTerminalConnected) {
  const std::string out = inst_.zjdir() + "/fe.out";
  pid_t fe = converse_with_dying_task(5, out);
  ASSERT_TRUE(wait_until([&] { return !work_waits("A000"); }, 10000));
  EXPECT_TRUE(installed("A000"));
  std::ofstream(stop_) << "";
  EXPECT_EQ(finish(fe), 0) << read_file(out);
  EXPECT_NE(read_file(out).find("TERMINAL DISCONNECTED\n"), std::string::npos) << read_file(out);
  EXPECT_EQ(read_file(out).find("DUE TO ERROR"), std::string::npos) << read_file(out);
  EXPECT_FALSE(installed("A000"));
  EXPECT_FALSE(connection_of(fe));
  EXPECT_TRUE(serve_refusals().empty());
}

}  // namespace
}  // namespace qrv
