/*
 * Checks schedule_service on a real region built by the fixture, by calling it and then looking
 * directly at the area's queues and chains, the terminals' element chains and the wait semaphores.
 * SetUp records the number of free region bytes before a test schedules anything. Tests that end
 * with their elements handed over, cancelled or refused compare against that number, so an element
 * left allocated shows up as a difference.
 */
#include "global/schd/schedule.h"

#include <gtest/gtest.h>

#include <cstring>

#include "global/chain.h"
#include "global/greq/requester.h"
#include "global/tmp/tmp_service.h"
#include "outside/regionbuild/region_fixture.h"

namespace qrv {
namespace {

using testing::Requester;

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    area_ = fx_.area();
    free_at_start_ = testing::settle_region(area_);
  }
  // Four bytes are copied from each name without a terminator, so callers must pass at least four
  // characters. What isn't given stays zero: no terminal, no request identifier, and an expiry of
  // 0, which the tests use for work due at once.
  static ScheduleRequest request(const char* tx, const char* terminal = nullptr, uint32_t expiry = 0) {
    ScheduleRequest r{};
    std::memcpy(r.transaction, tx, 4);
    if (terminal != nullptr) std::memcpy(r.terminal, terminal, 4);
    r.expiry.set(expiry);
    return r;
  }
  // The image is a local array that is gone on return, so callers depend on tmp_service having
  // replaced add.entry with the installed entry. A failed ASSERT leaves just this helper, with
  // *out unchanged.
  void add_terminal(const char* id, uint8_t state, TerminalEntry** out) {
    uint8_t image[kBoundEntryLength] = {};
    auto* t = reinterpret_cast<TerminalEntry*>(image);
    std::memcpy(t->id, id, 4);
    t->state = state;
    std::memcpy(t->netname, id, 4);
    std::memcpy(t->netname + 4, "NET ", 4);
    std::memcpy(t->alias, id, 4);
    std::memcpy(t->alias + 4, "ALS ", 4);
    // A remote terminal takes its link from connection_, so the connection has to be added first.
    if (state == kTermStateRemote) t->connection_link.set(connection_);
    TmpRequest add{};
    add.function = kTmpTerminals;
    add.operation = kOpAdd;
    add.entry = image;
    tmp_service(&add);
    ASSERT_EQ(add.result, 0);
    *out = static_cast<TerminalEntry*>(add.entry);
  }
  RegionFixture fx_;
  RegionArea* area_ = nullptr;
  uint32_t free_at_start_ = 0;
  TerminalEntry* connection_ = nullptr;
};

TEST_F(ScheduleTest, WithoutTaskWorkWaitsAndTheNextTaskTakesIt) {
  ScheduleRequest r = request("TRN1");
  EXPECT_EQ(schedule_service(&r), 0);
  ElementHeader* e = area_->general_queue.get();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, kTypeScheduleReady);
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  EXPECT_EQ(t.call(3), 10);
  ASSERT_NE(t.tb.pending_element, nullptr);
  // The transaction name is expected 8 bytes into the element.
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(t.tb.pending_element) + 8, "TRN1", 4), 0);
  // The free byte count is expected back at its start value only after this call, so the
  // comparison comes last.
  t.call(2);
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

TEST_F(ScheduleTest, TimedRequestGoesToRegionGlobalChainAndPostsIt) {
  // The semaphore is raised first so that the 0 checked below proves a post; one already at 0
  // would pass without it.
  fx_.region_global()->wait_sem.set(1);
  ScheduleRequest r = request("TIMD", "NONE", 3600);
  EXPECT_EQ(schedule_service(&r), 0);
  ElementHeader* e = area_->schedule_chain.get();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, kTypeScheduleTimed);
  EXPECT_EQ(fx_.region_global()->wait_sem.get(), 0u);
  EXPECT_FALSE(area_->general_queue);
}

TEST_F(ScheduleTest, CancelResults) {
  ScheduleRequest a = request("TXA1", nullptr, 100);
  std::memcpy(a.request_id, "REQ00001", 8);
  ScheduleRequest b = request("TXB1", nullptr, 200);
  std::memcpy(b.request_id, "REQ00002", 8);
  ASSERT_EQ(schedule_service(&a), 0);
  ASSERT_EQ(schedule_service(&b), 0);
  // The cases run in order on shared state: the mismatch on REQ00001 has to come before the case
  // that cancels it, or it would find no such identifier and give 1 instead of 2.
  struct Case {
    const char* id;
    const char* tx;
    uint8_t options;
    int32_t result;
  } cases[] = {
      {"REQ00009", "TXA1", 0, 1},        // unknown identifier
      {"REQ00001", "TXB1", 0, 2},        // another transaction
      {"REQ00001", "TXA1", 0, 0},        // cancelled, freed
      {"REQ00002", "\0\0\0\0", 0x08, 0}, // zero transaction: any; kept for release
  };
  for (const Case& c : cases) {
    ScheduleRequest x{};
    std::memcpy(x.request_id, c.id, 8);
    std::memcpy(x.transaction, c.tx, 4);
    x.kind = kScheduleCancel;
    x.options = c.options;
    EXPECT_EQ(schedule_service(&x), c.result) << c.id;
    if (c.result == 0) {
      // The cancel writes the transaction name back into the request. The last case shows this
      // best: it goes in with zeros and must come out as TXB1.
      EXPECT_EQ(std::memcmp(x.transaction, c.id[7] == '1' ? "TXA1" : "TXB1", 4), 0);
    }
  }
  EXPECT_FALSE(area_->schedule_chain);
  ElementHeader* kept = fx_.region_global()->release_chain.get();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::memcmp(reinterpret_cast<ScheduleRequest*>(kept)->request_id, "REQ00002", 8), 0);
  // The kept element is taken off the release chain by hand before its storage goes back, so the
  // chain holds no pointer to a free block. region_release takes no lock itself, hence the lock
  // around it.
  fx_.region_global()->release_chain.clear();
  lock_area();
  region_release(area_, kept);
  unlock_area();
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

TEST_F(ScheduleTest, TerminalNotInstalledGives2AndKeepsNothing) {
  ScheduleRequest r = request("TRN2", "T999");
  EXPECT_EQ(schedule_service(&r), 2);
  // A refused request must give back whatever region storage it took on the way.
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
  EXPECT_FALSE(area_->general_queue);
}

TEST_F(ScheduleTest, TerminalOfThisRegionIsPostedAndOtherRegionsStartCrsr) {
  TerminalEntry* local = nullptr;
  add_terminal("T001", 2, &local);
  local->wait_sem.set(1);
  ScheduleRequest r = request("TRN3", "T001");
  EXPECT_EQ(schedule_service(&r), 0);
  EXPECT_TRUE(local->elements);
  EXPECT_EQ(local->wait_sem.get(), 0u);
  add_terminal("C001", kTermStateConnection, &connection_);
  TerminalEntry* remote = nullptr;
  add_terminal("R001", kTermStateRemote, &remote);
  ScheduleRequest rr = request("TRN4", "R001");
  EXPECT_EQ(schedule_service(&rr), 0);
  EXPECT_TRUE(remote->elements);
  // No task process is available here, so the started transaction waits at the head of the general
  // queue. It is to run at the connection C001, with the remote terminal R001 passed along as
  // data.
  auto* crsr = reinterpret_cast<ScheduleRequest*>(area_->general_queue.get());
  ASSERT_NE(crsr, nullptr);
  EXPECT_EQ(std::memcmp(crsr->transaction, "CRSR", 4), 0);
  EXPECT_EQ(std::memcmp(crsr->passed_terminal, "R001", 4), 0);
  EXPECT_EQ(std::memcmp(crsr->terminal, "C001", 4), 0);
  EXPECT_EQ(crsr->kind, kScheduleRemoteTerminal);
  // A connection: the second element runs the request's transaction for the connection.
  ScheduleRequest rc = request("TRN5", "C001");
  EXPECT_EQ(schedule_service(&rc), 0);
  // The CRSR element is still queued, so the new request is found at the end of the chain.
  auto* second = reinterpret_cast<ScheduleRequest*>(chain_last<4>(area_->general_queue));
  EXPECT_EQ(std::memcmp(second->transaction, "TRN5", 4), 0);
  EXPECT_EQ(std::memcmp(second->terminal, "C001", 4), 0);
}

}  // namespace
}  // namespace qrv
