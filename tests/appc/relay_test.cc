// qrvgatch on a real region: the attach element it queues, the relay counter, its trace
// points, and the command lines and regions it answers itself (with no attach manager
// running, its RECEIVE_ALLOCATE finds nothing: CS3002 and a non-zero exit).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/records/region_area.h"
#include "outside/regionbuild/region_fixture.h"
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

}  // namespace
}  // namespace qrv::testing_region
