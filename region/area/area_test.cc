// Attach, lock, unlock and trace entries as the region programs use them, on a real area.
#include "region/area/area.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "global/lock.h"
#include "global/trace.h"
#include "outside/qrvgdump/dump_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/segment/segment.h"

namespace qrv::area {
namespace {

class AreaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture_.ok()) << fixture_.error(); }
  ScopedTempDir dir_;
  RegionFixture fixture_;
};

// The attach result in a child process, which maps the area afresh.
int attach_in_child(uint32_t key) {
  // Exit code 0 means attached and 1 refused. 3 means attach reported success but left no area, or
  // one that is not the process's current area.
  pid_t pid = fork_child([key] {
    GlobalRequestAnchor anchor;
    uint32_t rc_area = 0;
    std::string error;
    int32_t rc = attach(key, &anchor, &rc_area, platform_os_calls(), &error);
    if (rc == 0 && (anchor.area == nullptr || current() != anchor.area)) return 3;
    return rc == 0 ? 0 : 1;
  });
  return wait_child(pid, 10000);
}

TEST_F(AreaTest, AttachAcceptsOnlyALiveRegion) {
  EXPECT_EQ(attach_in_child(fixture_.key()), 0);
  EXPECT_EQ(attach_in_child(0), 1);
  uint32_t unknown = draw_segment_key();
  EXPECT_EQ(attach_in_child(unknown), 1);
  // The segment still exists under a valid key here, so a refusal can only come from the region
  // state.
  fixture_.area()->region_state = kStateEnded;
  EXPECT_EQ(attach_in_child(fixture_.key()), 1);
  // Put back before the last check, so that the dead process id is the single reason left for
  // refusing.
  fixture_.area()->region_state = kStateRunning;
  // A region whose region-global process is gone.
  fixture_.region_global()->pid.set(0x7ffffff0);
  EXPECT_EQ(attach_in_child(fixture_.key()), 1);
}

TEST_F(AreaTest, TableWrapDumpsOnceBeforeTheReset) {
  RegionArea* a = fixture_.area();
  TraceTable* t = a->trace_table.get();
  a->storage_control->once = kOnceDone;
  // With count and next both 100, the next entry goes into the last slot. Numbering starts at 1
  // while the array starts at 0, so entry 100 is slots[99] and the following number is 1 again.
  t->count.set(100);
  t->next.set(100);
  a->dump_on_wrap = 1;
  ASSERT_EQ(lock(), 0u);
  trace_text(0x33, 1, kKindEvent, "WRAPTEST");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t->slots[99].a), 8), "WRAPTEST");
  EXPECT_EQ(t->next.get(), 1);
  unlock();
  dump::DumpSummary d;
  ASSERT_TRUE(dump::summarize_dump(dump::kDumpDataset, &d));
  EXPECT_EQ(d.number, 1u);  // one dump, not one per wrap
  EXPECT_EQ(d.request.reason, 8);
  EXPECT_FALSE(std::ifstream(dump::kPreviousDumpDataset).good());
}

TEST_F(AreaTest, SecondUnlockAndUnlockedEntries) {
  RegionArea* a = fixture_.area();
  // Switched on before the first lock, since lock writes its success entry only while this is 1.
  a->request_trace = 1;
  ASSERT_EQ(lock(), 0u);
  EXPECT_TRUE(locked());
  EXPECT_EQ(unlock(), 0u);
  EXPECT_FALSE(locked());
  EXPECT_EQ(unlock(), 0u);  // harmless
  auto errors = trace_entries(a, kTraceLock, kPointUnlockError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(errors[0].a), 8), "ErrorFlg");
  // The second unlock writes its ordinary entry as well as the error entry, which makes two here
  // against one above.
  EXPECT_EQ(trace_entries(a, kTraceLock, kPointUnlock).size(), 2u);
  trace_text(0x34, 2, kKindEvent, "NOLOCK");
  auto e = trace_entries(a, 0x34, 2);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, kKindEvent | kKindNoLock);
  // Entries already written keep their old number, so the check below uses a new point, 3, and
  // does not look at the entry from point 2.
  set_trace_task_number(77);
  trace_text(0x34, 3, kKindEvent, "TASK");
  EXPECT_EQ(trace_entries(a, 0x34, 3).at(0).task.get(), 77u);
}

}  // namespace
}  // namespace qrv::area
