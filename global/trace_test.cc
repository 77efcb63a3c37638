/*
 * Runs the trace writer against a region built by the fixture and reads the result straight from
 * the shared table. The tests set the header's count and next slot, send entries with a numeric
 * tag through trace_service, and find them again by that tag. Together they cover slot choice and
 * wrap, the stamped fields, the lock mark, the one-time entry and the dump at a wrap. Most of them
 * first mark the one-time entry as done, because it would otherwise take the slot after the first
 * entry and shift the expected numbers.
 */
#include "global/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "global/lock.h"
#include "global/process_state.h"
#include "global/services.h"
#include "outside/qrvgdump/dump_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/clock/clock.h"

namespace qrv {
namespace {

// Differs from the types in trace.h, so slot_of cannot take a service's own entry for one of the
// test's.
constexpr uint8_t kTestType = 0x33;

class GrsTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    area_ = fixture_.area();
    table_ = area_->trace_table.get();
  }

  // The tag goes into field A in big-endian form, which is where slot_of looks for it.
  TraceEntry tagged(uint32_t tag, uint8_t record = 7) {
    TraceEntry e = make_trace(kTestType, 1, kKindEvent, tag, 0);
    e.record = record;
    return e;
  }
  // The slot (from 1) holding the entry tagged `tag`, 0 when none.
  int slot_of(uint32_t tag) {
    // Searches the whole table and not just the header's count, since some tests set a count of 0
    // or one above the table size.
    for (int n = 1; n <= kTraceSlots; ++n) {
      const TraceEntry& s = table_->slots[n - 1];
      if (s.type == kTestType && load_be32(s.a) == tag) return n;
    }
    return 0;
  }

  ScopedTempDir dir_;
  RegionFixture fixture_;
  RegionArea* area_ = nullptr;
  TraceTable* table_ = nullptr;
};

TEST_F(GrsTraceTest, SlotsAndWrapFollowTheTableHeader) {
  // Each row gives the header before the write, then the slot used, the next slot afterwards and
  // the dumps expected. With count 100 and next 101 the next slot is out of range, so the entry
  // goes to slot 1 and next becomes 2. A count of 1900 is cut to 1807, so slot 1807 is the last
  // one and next returns to 1.
  struct Case {
    uint16_t count, next;
    uint8_t dump_on_wrap;
    int slot, next_after, dumps;
  } cases[] = {
      {100, 100, 1, 100, 1, 1},
      {100, 100, 0, 100, 1, 0},
      {100, 0, 0, 1, 2, 0},
      {100, 101, 0, 1, 2, 0},
      {0, 5, 0, 5, 6, 0},
      {1900, 1807, 0, 1807, 1, 0},
  };
  area_->storage_control->once = kOnceDone;
  // Goes up by one per row, so an entry left by an earlier row is never found in place of the
  // current one.
  uint32_t tag = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << "," << c.next << "," << int{c.dump_on_wrap});
    // Removes the dump of an earlier row, so that a readable dump below can only come from this
    // row's write.
    std::remove(dump::kDumpDataset);
    table_->count.set(c.count);
    table_->next.set(c.next);
    area_->dump_on_wrap = c.dump_on_wrap;
    fixture_.anchor()->dump_reason = 0;
    TraceEntry e = tagged(++tag);
    ASSERT_EQ(trace_service(&e), 0);
    EXPECT_EQ(slot_of(tag), c.slot);
    EXPECT_EQ(table_->next.get(), c.next_after);
    dump::DumpSummary d;
    EXPECT_EQ(dump::summarize_dump(dump::kDumpDataset, &d), c.dumps == 1);
    if (c.dumps == 1) {
      EXPECT_EQ(d.request.reason, kDumpReasonWrap);
      EXPECT_EQ(d.lock_owner, current_pid());  // under the writer's hold
      EXPECT_EQ(fixture_.anchor()->dump_reason, kDumpReasonWrap);
    }
  }
}

TEST_F(GrsTraceTest, EntryFieldsAndTheLockMark) {
  area_->storage_control->once = kOnceDone;
  // Read around both writes, to give the stamps a lower and an upper bound.
  const uint32_t before = time_of_day_now();
  TraceEntry e = tagged(1, 0x19);
  ASSERT_EQ(trace_service(&e), 0);
  ASSERT_EQ(lock_area(), 0u);
  TraceEntry f = tagged(2);
  ASSERT_EQ(trace_service(&f), 0);
  ASSERT_EQ(unlock_area(), 0u);
  const uint32_t after = time_of_day_now();

  const TraceEntry& s1 = table_->slots[slot_of(1) - 1];
  const TraceEntry& s2 = table_->slots[slot_of(2) - 1];
  EXPECT_EQ(s1.record, 0x19);             // the caller's record byte is kept
  EXPECT_EQ(s1.kind, kKindEvent | kKindNoLock);
  EXPECT_EQ(s2.kind, kKindEvent);         // written while holding the lock
  EXPECT_EQ(s1.task.get(), fixture_.block()->task_number);
  EXPECT_EQ(s1.pid.get(), current_pid());
  // The time is a decimal number with hours, minutes and seconds in front of two more digits:
  // 13452678 splits into 13, 45 and 26. The bound of 61 lets a leap second through.
  const uint32_t t = s1.time.get();
  EXPECT_LT(t / 1000000, 24u);
  EXPECT_LT(t / 10000 % 100, 60u);
  EXPECT_LT(t / 100 % 100, 61u);
  if (before <= after) {  // not across midnight
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

// A clock that notes whether the caller held the global lock each time it was read.
class LockNotingClock : public Clock {
 public:
  void sleep_ms(uint32_t) override {}
  timespec wall_time() override {
    (process_state().holds_lock() ? held : free) += 1;
    timespec t{};
    // Passes on the real time, so only the counting differs from an ordinary clock.
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
  int held = 0;
  int free = 0;
};

// Another process can take the lock between a stamp read outside it and the store, and its
// later entry would then precede an earlier time in the table.
TEST_F(GrsTraceTest, TimeIsReadUnderTheLockSoSlotOrderIsTimeOrder) {
  area_->storage_control->once = kOnceDone;
  LockNotingClock clock;
  Clock* previous = set_default_clock(&clock);
  TraceEntry e = tagged(3);
  const uint32_t rc = trace_service(&e);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the default clock pointing at a destroyed local.
  set_default_clock(previous);
  ASSERT_EQ(rc, 0u);
  // Without this check the test would also pass if the writer never read the clock.
  EXPECT_GT(clock.held, 0);
  EXPECT_EQ(clock.free, 0);
}

TEST_F(GrsTraceTest, PlaceholderGivesThePidBeforeAnyRequest) {
  area_->storage_control->once = kOnceDone;
  // With no current request block, the writer gets its numbers from a placeholder that carries the
  // process id both as task number and as pid.
  process_state().current = nullptr;
  TraceEntry e = tagged(5);
  ASSERT_EQ(trace_service(&e), 0);
  const TraceEntry& s = table_->slots[slot_of(5) - 1];
  EXPECT_EQ(s.task.get(), current_pid());
  EXPECT_EQ(s.pid.get(), current_pid());
}

TEST_F(GrsTraceTest, OneTimeEntryFollowsTheFirstEntryOnly) {
  // Taken before the first trace, which changes this byte; the one-time entry must show the
  // earlier value.
  const uint8_t scb_head[4] = {area_->storage_control->once, 0, 0, 0};
  for (uint32_t tag = 1; tag <= 3; ++tag) {
    TraceEntry e = tagged(tag);
    ASSERT_EQ(trace_service(&e), 0);
  }
  EXPECT_EQ(slot_of(1), 1);
  // Index 1 is slot 2, right behind the first entry, so tags 2 and 3 land in slots 3 and 4.
  const TraceEntry& once = table_->slots[1];
  EXPECT_EQ(once.type, kTraceOnce);
  EXPECT_EQ(once.point, 0);
  EXPECT_EQ(once.kind, 0);
  EXPECT_EQ(std::memcmp(once.a, scb_head, 1), 0);
  EXPECT_EQ(load_be32(once.b), 0u);
  EXPECT_EQ(slot_of(2), 3);
  EXPECT_EQ(slot_of(3), 4);
  int once_entries = 0;
  for (const TraceEntry& s : table_->slots) once_entries += s.type == kTraceOnce;
  EXPECT_EQ(once_entries, 1);
  EXPECT_EQ(area_->storage_control->once, kOnceDone);
}

TEST_F(GrsTraceTest, MissingDumpModuleStillWraps) {
  area_->storage_control->once = kOnceDone;
  setenv("ZJLIBP", dir_.path().c_str(), 1);  // a library directory without qrvgdump
  table_->count.set(10);
  table_->next.set(10);
  // The wrap now asks for a dump that cannot be loaded; the write must still succeed, reset the
  // next slot and give the lock back.
  area_->dump_on_wrap = 1;
  TraceEntry e = tagged(9);
  ASSERT_EQ(trace_service(&e), 0);
  unsetenv("ZJLIBP");
  EXPECT_EQ(slot_of(9), 10);
  EXPECT_EQ(table_->next.get(), 1);
  EXPECT_FALSE(process_state().holds_lock());
}

TEST_F(GrsTraceTest, WrapDuringTheWrapDumpDoesNotDumpAgain) {
  // A dump module that traces enough entries to wrap the table once more.
  area_->storage_control->once = kOnceDone;
  setenv("ZJMODP", QRV_GRS_MODS, 1);
  // The anchor is what the wrap hands to the dump module, so the module's traces can come back
  // through this pointer into the same table.
  fixture_.anchor()->kj_trace = trace_service;
  table_->count.set(4);
  table_->next.set(4);
  area_->dump_on_wrap = 1;
  TraceEntry e = tagged(11);
  ASSERT_EQ(trace_service(&e), 0);
  unsetenv("ZJMODP");
  EXPECT_EQ(read_file("qrvgdump.log"), "dump\n");  // one dump, not one per wrap
  // Tag 11 fills slot 4 and starts the dump. The dump's entries take slots 1 to 4, wrap without a
  // second dump, and the fifth overwrites slot 1. That leaves next at 2, which the outer write
  // then sets to 1, and tag 11 is gone.
  int traced_by_dump = 0;
  for (const TraceEntry& s : table_->slots) traced_by_dump += s.type == 0x34;
  EXPECT_EQ(traced_by_dump, 4);  // five entries in a table of four
  EXPECT_EQ(table_->next.get(), 1);
}

TEST(GrsTraceFormat, PidRightAlignedInEightCharacters) {
  struct Case {
    uint32_t pid;
    const char* text;
  } cases[] = {{42, "      42"}, {0, "       0"}, {4194304, " 4194304"}, {12345678, "12345678"}};
  for (const Case& c : cases) {
    char out[8];
    format_pid8(c.pid, out);
    // The length is passed because the eight characters have no terminator.
    EXPECT_EQ(std::string(out, 8), c.text);
  }
}

}  // namespace
}  // namespace qrv
