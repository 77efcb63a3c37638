// qrvgdied on a real region: the element it pushes, the post, the relay counter, and the
// words it refuses without touching the region.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "global/process_state.h"
#include "global/storage.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

// Runs qrvgdied as a separate program against a region area built by this process, so its effects
// can be read directly through a_. The configuration ties the two together: it carries the
// fixture's key under region R1. fixture_ is declared after inst_ and so goes first, while the
// installation's directory still exists; a_ must not be used beyond that.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    a_ = fixture_.area();
    a_->region_state = kStateRunning;
    // Needs the configuration created above and comes after the state is set, so the published key
    // leads to a region already running.
    ASSERT_TRUE(inst_.put_key(fixture_.key()));
  }
  RunResult relay(const std::vector<std::string>& args) { return run_program("qrvgdied", args); }

  Installation inst_;
  RegionFixture fixture_;
  RegionArea* a_ = nullptr;
};

// The relayed word is a ten-digit process id followed by a letter for the kind of process:
// "0000000123S" must arrive as id 123 with the transaction name _SVR.
TEST_F(RelayTest, PushesOneDeathElementAndPosts) {
  const uint32_t counter = a_->task_counter.get();
  // Starts from 1 so that the 0 expected below can only come from the relay's post and not from
  // the initial value.
  a_->region_global->wait_sem.set(1);
  RunResult r = relay({"/rR1", "0000000123S"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("SP0002"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("R1"), std::string::npos) << r.output;
  // The chain's head is the new element; its empty link further down shows that exactly one was
  // pushed.
  ElementHeader* e = a_->schedule_chain.get();
  ASSERT_NE(e, nullptr);
  const uint8_t* b = reinterpret_cast<uint8_t*>(e);
  EXPECT_EQ(e->type, kTypeScheduleReady);
  EXPECT_EQ(e->length.get(), 64u);  // 52 rounded to storage units
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b) + 8, 4), "_SVR");
  EXPECT_EQ(load_le32(b + 0x1c), 123u);
  EXPECT_EQ(b[0x2c], 0x20);
  EXPECT_FALSE(e->link);
  EXPECT_EQ(a_->region_global->wait_sem.get(), 0u);
  EXPECT_EQ(a_->task_counter.get(), counter + 1);

  // A second relay lands in front.
  r = relay({"/rR1", "0000000456G"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ElementHeader* second = a_->schedule_chain.get();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second) + 8, 4), "_GTE");
  // The newer element links to the older one, so the chain runs from the latest relay to the
  // earliest.
  EXPECT_EQ(second->link.get(), e);
}

// Each row selects its checks: with a reason, the exit code, SP0001 and the reason text; without
// one but with exit code 8, the parameter error. The /Qbogus row has neither and checks only that
// the chain stays empty.
TEST_F(RelayTest, BadWordsAndADownRegionPushNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* reason;
  } cases[] = {
      {{"/rR1", "0000000123s"}, 1, "01"},
      {{"/rR1", "s"}, 8, nullptr},  // too short: the parameter error
      {{"/rR1", "0000000000S"}, 2, "02"},
      {{"/rR1", "00000001X3S"}, 2, "02"},
      {{"/rR1", "00000000123"}, 1, "01"},
      {{"/rR1", "0000000123SX"}, 2, "02"},
      {{"/rR1", "/Qbogus"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    RunResult r = relay(c.args);
    if (c.reason != nullptr) {
      EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << r.output;
      EXPECT_NE(r.output.find("SP0001"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    } else if (c.exit_code == 8) {
      EXPECT_EQ(r.exit_code, 8) << r.output;
      EXPECT_NE(r.output.find("ZJ command parameter error: "), std::string::npos) << r.output;
    }
    // Checked after every row because nothing empties the chain in between: the first row to fail
    // here is the one that pushed.
    EXPECT_FALSE(a_->schedule_chain) << c.args[1];
  }
  // The region is down: its key is 0.
  ASSERT_TRUE(inst_.put_key(0));
  // The same word is accepted in the test above, so the exit code 3 is due to the key alone. The
  // fixture's area still exists, which lets its chain be examined afterwards.
  RunResult r = relay({"/rR1", "0000000123S"});
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_NE(r.output.find("SP0001"), std::string::npos) << r.output;
  EXPECT_FALSE(a_->schedule_chain);
}

// "/r" alone names the default region ZJVOSK, whose directory is ZJDIR itself.
TEST(RelayDefaultRegion, SlashRAloneRelaysIntoZjvosk) {
  // Sets up its own installation because RelayTest's is always for R1. The fixture again comes
  // second, so it is destroyed before the directory.
  Installation inst("ZJVOSK");
  ASSERT_TRUE(inst.create_config());
  RegionFixture fixture;
  ASSERT_TRUE(fixture.ok()) << fixture.error();
  fixture.area()->region_state = kStateRunning;
  ASSERT_TRUE(inst.put_key(fixture.key()));
  RunResult r = run_program("qrvgdied", {"/r", "0000000077P"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ElementHeader* e = fixture.area()->schedule_chain.get();
  // Stops the test here when nothing was pushed, since the next lines read through the pointer.
  ASSERT_NE(e, nullptr) << r.output;
  // The third kind letter, P, gives _PRT, and the ten digits 0000000077 arrive as 77.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e) + 8, 4), "_PRT");
  EXPECT_EQ(load_le32(reinterpret_cast<uint8_t*>(e) + 0x1c), 77u);
}

}  // namespace
}  // namespace qrv::testing_region
