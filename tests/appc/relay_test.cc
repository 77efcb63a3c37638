// qrvgatch on a real region: the attach element it queues, the relay counter, its trace
// points, and the command lines and regions it answers itself (with no attach manager
// running, its RECEIVE_ALLOCATE finds nothing: CS3002 and a non-zero exit).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/records/region_area.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/lock/global_lock.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

class AttachRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    a_ = fixture_.area();
    a_->region_state = kStateRunning;
    ASSERT_TRUE(inst_.put_key(fixture_.key()));
    ::setenv("LVAL", "RB01LU", 1);
    ::setenv("SNAME", "RA01LU", 1);
  }
  void TearDown() override {
    ::unsetenv("LVAL");
    ::unsetenv("SNAME");
  }
  RunResult relay(const std::vector<std::string>& args) { return run_program("qrvgatch", args); }
  std::vector<const uint8_t*> queued() {
    std::vector<const uint8_t*> out;
    for (ElementHeader* e = a_->general_queue.get(); e != nullptr; e = e->link.get())
      out.push_back(reinterpret_cast<const uint8_t*>(e));
    return out;
  }

  Installation inst_;
  RegionFixture fixture_;
  RegionArea* a_ = nullptr;
};

TEST_F(AttachRelayTest, QueuesOneAttachElementPerRelayWithConsecutiveSequenceNumbers) {
  const uint32_t counter = a_->task_counter.get();
  a_->intercomm_trace = 1;
  RunResult r = relay({"/tabcd", "/rR1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = relay({"/tWXYZLONG", "/rR1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<const uint8_t*> q = queued();
  ASSERT_EQ(q.size(), 2u);
  const auto* e = reinterpret_cast<const char*>(q[0]);
  EXPECT_EQ(q[0][0], kTypeScheduleReady);
  EXPECT_EQ(std::string(e + 0x08, 4), "ABCD");  // upper case
  EXPECT_EQ(std::string(e + 0x0c, 8), "RB01LU  ");
  EXPECT_EQ(std::string(e + 0x14, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(e + 0x1c, 8), "RA01LU  ");
  EXPECT_EQ(std::string(e + 0x24, 8), std::string(8, '\0'));
  EXPECT_EQ(q[0][0x2c], 0x10);
  EXPECT_EQ(std::string(e + 0x2d, 7), std::string(7, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q[1]) + 8, 4), "WXYZ");  // cut to four
  EXPECT_EQ(a_->task_counter.get(), counter + 2);
  // The two relay points carry LVAL and SNAME.
  std::vector<TraceEntry> fe = trace_entries(a_, 0x07, 0xFE);
  std::vector<TraceEntry> ff = trace_entries(a_, 0x07, 0xFF);
  ASSERT_EQ(fe.size(), 2u);
  ASSERT_EQ(ff.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fe[0].a), 4) +
                std::string(reinterpret_cast<const char*>(fe[0].b), 4),
            "RB01LU  ");
  // Off: no relay points.
  a_->intercomm_trace = 0;
  r = relay({"/tQRST", "/rR1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(trace_entries(a_, 0x07, 0xFE).size(), 2u);
}

// A command line it cannot act on, or a region it cannot reach, is answered by the relay
// itself: nothing is queued and the exit code says so.
TEST_F(AttachRelayTest, TheFallbackQueuesNothingAndExitsNonZero) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"/rR1"}, "ZJ command parameter error: /t"},
      {{"/tABCD", "/rR1", "/q"}, "ZJ command parameter error: /q"},
      {{"/tABCD", "/h"}, "ZJ LU6.2 Attach Relay."},
      {{"/tABCD", "/rNOSUCH"}, "CS3002"},
  };
  for (const Case& c : cases) {
    RunResult r = relay(c.args);
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("CS3002"), std::string::npos) << r.output;
  }
  ASSERT_TRUE(inst_.put_key(0));
  RunResult r = relay({"/tABCD", "/rR1"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_TRUE(queued().empty());
}

// A relay that dies holding the global lock: the next one takes the lock over and the region
// goes on. A bound chain that runs in a circle keeps the first one in its scheduling step,
// the lock held, until it is killed.
TEST_F(AttachRelayTest, ARelayKilledHoldingTheLockLeavesTheRegionWorking) {
  Pcb* g = fixture_.region_global();
  auto* link = reinterpret_cast<uint8_t*>(g) + 4;
  uint8_t saved[4];
  std::memcpy(saved, link, 4);
  a_->bound_chain.set(g);
  std::memcpy(link, &a_->bound_chain, 4);
  pid_t stuck = fork();
  if (stuck == 0) {
    std::string bin = std::string(QRV_BUILD_DIR) + "/bin/qrvgatch";
    ::execl(bin.c_str(), "qrvgatch", "/tABCD", "/rR1", nullptr);
    _exit(127);
  }
  EXPECT_TRUE(eventually([&] { return fs_ram_sem_state(a_->global_lock).owner == stuck; }));
  ::kill(stuck, SIGKILL);
  ::waitpid(stuck, nullptr, 0);
  std::memcpy(link, saved, 4);
  a_->bound_chain.clear();

  RunResult r = relay({"/tEFGH", "/rR1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<const uint8_t*> q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q[0]) + 8, 4), "EFGH");
  EXPECT_EQ(fs_ram_sem_state(a_->global_lock).owner, 0);
}

}  // namespace
}  // namespace qrv::testing_region
