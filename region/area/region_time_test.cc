// Region time stamps, due-time normalisation and the hand-over of due elements.
#include "global/schd/region_time.h"

#include <gtest/gtest.h>

#include <cstring>

#include "global/storage.h"
#include "global/tmp/terminals.h"
#include "global/records/tmp_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "region/area/area.h"
#include "region/area/test_clock.h"

namespace qrv::area {
namespace {

TEST(RegionTime, DayNumbersFromTheFourDigitYear) {
  EXPECT_EQ(day_number(1601, 1, 1), 1u);
  EXPECT_EQ(day_number(1600, 12, 31), 0u);
  EXPECT_EQ(day_number(2000, 3, 1) - day_number(2000, 2, 28), 2u);  // leap year
  // 2100 divides by 100 but not by 400, so it has no 29 February and the step is one day, where
  // 2000 gives two.
  EXPECT_EQ(day_number(2100, 3, 1) - day_number(2100, 2, 28), 1u);
  EXPECT_EQ(day_number(2027, 1, 1) - day_number(2026, 12, 31), 1u);
}

class DueTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    area_ = fixture_.area();
    clock_.set_local(2026, 6, 15, 12, 0, 0);
    today_ = day_number(2026, 6, 15);
    // The lock is held for the whole test body, because the helpers and tests change the region's
    // storage and schedule chain directly; TearDown gives it back.
    ASSERT_EQ(lock(), 0u);
  }
  void TearDown() override { unlock(); }
  ElementHeader* element(uint32_t day, uint32_t seconds, const char* tran = "TRAN") {
    auto* e = region_get(area_, 52, kTypeScheduleTimed);
    // Clears bytes 8 to 51 of the 52 and leaves the first 8 as region_get filled them.
    std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, 44);
    std::memcpy(element_transaction(e), tran, 4);
    set_due_time(e, RegionTime{day, seconds});
    return e;
  }
  ScopedTempDir dir_;
  // Declared before fixture_, so the test clock is already the default while the fixture is built
  // and still is while it is destroyed.
  TestClock clock_;
  RegionFixture fixture_;
  RegionArea* area_ = nullptr;
  uint32_t today_ = 0;
};

TEST_F(DueTimeTest, NormalisationTable) {
  struct Case {
    int h, m, s;            // now
    // Seconds count from midnight and may exceed a day: 90000 is 86400 + 3600, hence one day more
    // and 3600 in the first row. At noon, 43200, an element at 25200 is 18000 late and stays
    // today, while one at 18000 is 25200 late and moves to tomorrow.
    uint32_t day, seconds;  // element
    uint32_t want_day_offset, want_seconds;
  } cases[] = {
      {0, 0, 1, 0, 90000, 1, 3600},            // day 0, 90000 s: tomorrow 01:00:00
      {12, 0, 0, 0, 7 * 3600, 0, 7 * 3600},    // 5 h ago: today, due now
      {12, 0, 0, 0, 5 * 3600, 1, 5 * 3600},    // 7 h ago: tomorrow
      {5, 0, 0, 0, 0, 0, 0},                   // before 06:00:01 nothing moves a day
      {12, 0, 0, 3, 13 * 3600, 0, 13 * 3600},  // day below 15 becomes today
  };
  for (const Case& c : cases) {
    clock_.set_local(2026, 6, 15, c.h, c.m, c.s);
    RegionTime now = region_now();
    ASSERT_EQ(now.day, today_);
    ElementHeader* e = element(c.day, c.seconds);
    // The element is alone on the chain, and the chain is cleared before the release so that it
    // never points at storage given back.
    area_->schedule_chain.set(e);
    normalise_due_time(area_, e, now);
    RegionTime got = due_time(e);
    EXPECT_EQ(got.day, today_ + c.want_day_offset) << c.seconds;
    EXPECT_EQ(got.seconds, c.want_seconds) << c.seconds;
    area_->schedule_chain.clear();
    region_release(area_, e);
  }
}

TEST_F(DueTimeTest, ReinsertedInDueOrderAfterEqualTimes) {
  RegionTime now = region_now();
  ElementHeader* a = element(0, 50000, "AAAA");
  ElementHeader* b = element(0, 50000, "BBBB");
  ElementHeader* c = element(today_, 45000, "CCCC");
  area_->schedule_chain.set(a);
  a->link.set(b);
  b->link.set(c);
  c->link.clear();
  // The chain starts as A B C. Moving A gives B C A, and moving B then gives C A B, since B has
  // the same due time as A and equal times keep their order of insertion.
  normalise_due_time(area_, a, now);  // after c (earlier), after raw b: at the end
  normalise_due_time(area_, b, now);  // equal to a: after it
  std::string order;
  for (ElementHeader* e = area_->schedule_chain.get(); e; e = e->link.get())
    order += std::string(element_transaction(e), 1);
  EXPECT_EQ(order, "CAB");
}

TEST_F(DueTimeTest, HandOverToAnUnknownTerminalFreesTheElement) {
  // Measured before the element is taken, so an equal figure at the end shows that its storage was
  // given back and not merely unlinked.
  uint32_t before = free_region_bytes(area_);
  ElementHeader* e = element(today_, 1);
  std::memcpy(element_terminal(e), "T999", 4);
  area_->schedule_chain.set(e);
  hand_over_first(area_);
  EXPECT_FALSE(area_->schedule_chain);
  EXPECT_EQ(free_region_bytes(area_), before);
  EXPECT_EQ(trace_entries(area_, 0x91, 0x08).size(), 1u);
}

}  // namespace
}  // namespace qrv::area
