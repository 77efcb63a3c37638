/*
 * Checks the shutdown, dump, trace and storage services on a region built by the fixture,
 * including their refusal once the process is detached. Tests set switches and states directly in
 * the area, call a service, and then compare its return value with the area, the anchor, the trace
 * table or the dump data set. The lock is checked after dumps as well, both when the dump module
 * runs and when it can't be loaded.
 */
#include "global/services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global/process_state.h"
#include "global/trace.h"
#include "outside/qrvgdump/dump_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/clock/clock.h"
#include "outside/regionbuild/test_support.h"
#include "platform/lock/global_lock.h"

namespace qrv {
namespace {

class GrsServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    area_ = fixture_.area();
    area_->storage_control->once = kOnceDone;
  }
  std::vector<TraceEntry> entries(uint8_t type, uint8_t point) {
    return trace_entries(area_, type, point);
  }

  ScopedTempDir dir_;
  RegionFixture fixture_;
  RegionArea* area_ = nullptr;
};

TEST_F(GrsServicesTest, ShutMovesOnlyARunningRegion) {
  // Region state before the call, the expected return value and the state expected afterwards.
  // Just the running region may change.
  struct Case {
    uint8_t state;
    int32_t result;
    uint8_t after;
  } cases[] = {{kStateRunning, 0, kStateShutdownRequested},
               {kStateNotStarted, -1, kStateNotStarted},
               {kStateStarting, -1, kStateStarting},
               {kStateShutdownRequested, -1, kStateShutdownRequested},
               {kStateEnded, -1, kStateEnded}};
  area_->request_trace = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.state});
    // Cleared for each case, since the mark set by the first one would otherwise still be there in
    // the refused cases.
    fixture_.block()->shut_requested = 0;
    area_->region_state = c.state;
    EXPECT_EQ(shut_service(), c.result);
    EXPECT_EQ(area_->region_state, c.after);
    EXPECT_EQ(fixture_.block()->shut_requested, c.result == 0 ? 1 : 0);
    // Entries of earlier cases stay in the table, so the last one belongs to this call.
    const TraceEntry e = entries(kTraceServices, kPointShut).back();
    const uint8_t want[8] = {'S', 'h', 'u', 't', 0, 0, static_cast<uint8_t>(c.result), c.after};
    EXPECT_EQ(std::memcmp(e.a, want, 8), 0);
    EXPECT_EQ(e.kind, kKindData);
  }
  area_->region_state = kStateRunning;
  EXPECT_EQ(shut_service(), 0);
  EXPECT_EQ(shut_service(), -1);  // a second request
}

TEST_F(GrsServicesTest, ShutMarksThePlaceholderBeforeAnyRequest) {
  // Without a current request block, requester() gives the placeholder of the process, and the
  // mark must land there and not in the fixture's block.
  process_state().current = nullptr;
  area_->region_state = kStateRunning;
  EXPECT_EQ(shut_service(), 0);
  EXPECT_EQ(process_state().placeholder.shut_requested, 1);
  EXPECT_EQ(fixture_.block()->shut_requested, 0);
}

TEST_F(GrsServicesTest, DumpFillsEmptyFieldsAndRunsUnderTheLock) {
  GlobalRequestAnchor* anchor = fixture_.anchor();
  EXPECT_EQ(dump_service(), 0);
  dump::DumpSummary d;
  ASSERT_TRUE(dump::summarize_dump(dump::kDumpDataset, &d));
  EXPECT_EQ(std::string(d.request.code, 8), "NoCode  ");
  EXPECT_EQ(std::string(d.request.caller, 8), "NoCaller");
  // The owner recorded in the dump is this process, which proves that the module ran before
  // dump_service unlocked.
  EXPECT_EQ(d.lock_owner, current_pid());  // dumped under the caller's hold
  EXPECT_EQ(std::memcmp(anchor->dump_code, "NoCode  ", 8), 0);
  EXPECT_EQ(std::memcmp(anchor->dump_caller, "NoCaller", 8), 0);
  EXPECT_EQ(anchor->dump_written, 1u);
  EXPECT_FALSE(process_state().holds_lock());
  EXPECT_TRUE(entries(kTraceServices, kPointDumpCode).empty());  // switch off
}

TEST_F(GrsServicesTest, DumpTracesWithTheSwitch) {
  struct Case {
    const char* caller;
    size_t caller_entries;
  } cases[] = {{"", 0}, {"PROGRAM1", 1}};
  GlobalRequestAnchor* anchor = fixture_.anchor();
  area_->dump_trace = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    TraceTable* t = area_->trace_table.get();
    // The table is emptied for each case, so the counts of exactly one entry below cover this call
    // alone.
    t->next.set(1);
    std::memset(t->slots, 0, sizeof t->slots);
    std::memcpy(anchor->dump_code, "CODE0001", 8);
    // All 8 bytes are zeroed before the shorter copy. An empty caller therefore stays all zero and
    // must give no caller entry, while PROGRAM1 gives one.
    std::memset(anchor->dump_caller, 0, 8);
    std::memcpy(anchor->dump_caller, c.caller, std::strlen(c.caller));
    EXPECT_EQ(dump_service(), 0);
    std::vector<TraceEntry> code = entries(kTraceServices, kPointDumpCode);
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(std::memcmp(code[0].a, "CODE0001", 8), 0);
    EXPECT_EQ(code[0].kind, kKindEntry);
    std::vector<TraceEntry> caller = entries(kTraceServices, kPointDumpCaller);
    ASSERT_EQ(caller.size(), c.caller_entries);
    if (!caller.empty()) {
      EXPECT_EQ(std::memcmp(caller[0].a, "PROGRAM1", 8), 0);
    }
    std::vector<TraceEntry> exit = entries(kTraceServices, kPointDumpExit);
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(exit[0].kind, kKindExit);
    // The second field of the exit entry holds the anchor's dump_written value in big-endian
    // order.
    EXPECT_EQ(load_be32(exit[0].b), anchor->dump_written);
  }
}

TEST_F(GrsServicesTest, DumpWithoutTheModuleFailsAndReleasesTheLock) {
  setenv("ZJLIBP", dir_.path().c_str(), 1);  // a library directory without qrvgdump
  EXPECT_NE(dump_service(), 0);
  unsetenv("ZJLIBP");
  EXPECT_FALSE(process_state().holds_lock());
  // The semaphore in the region is checked too: the process's own state could say the lock is free
  // while other processes still found it owned.
  EXPECT_EQ(fs_ram_sem_state(area_->global_lock).owner, 0);
}

TEST_F(GrsServicesTest, TraceKeepsTheCallersRecordByte) {
  TraceEntry e{};
  e.record = 0x10;
  e.type = 0x55;
  e.point = 3;
  e.kind = kKindData;
  std::memcpy(e.a, "ABCDEFGH", 8);
  EXPECT_EQ(trace_service(&e), 0);
  std::vector<TraceEntry> got = entries(0x55, 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record, 0x10);
  // trace_service takes no lock, so the stored kind gains the kKindNoLock bit, while the caller's
  // record byte stays as given.
  EXPECT_EQ(got[0].kind, kKindData | kKindNoLock);
  EXPECT_EQ(std::memcmp(got[0].a, "ABCDEFGH", 8), 0);
}

TEST_F(GrsServicesTest, ServicesRefuseOnceDetached) {
  // A null area in the anchor is enough to make the process count as detached.
  fixture_.anchor()->area = nullptr;  // as after qrvgreqt
  StorageRequest r{};
  r.length.set(16);
  EXPECT_NE(scpget_service(&r), 0);
  EXPECT_EQ(r.result, 1);
  // scpfree_service answers with its chain code for a block not found, not with kNotAttached as
  // the trace and dump services do.
  EXPECT_EQ(scpfree_service(&r), 3);
  TraceEntry e{};
  EXPECT_EQ(trace_service(&e), static_cast<int32_t>(kNotAttached));
  EXPECT_EQ(dump_service(), static_cast<int32_t>(kNotAttached));
  EXPECT_EQ(shut_service(), -1);
  // The area is put back before the fixture is torn down.
  fixture_.anchor()->area = area_;
}

}  // namespace
}  // namespace qrv
