// End to end: a region built by the fixture in this process, real probe processes that
// attach through qrvgreq and use its services on the same shared memory.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "global/chain.h"
#include "global/lock.h"
#include "global/storage.h"
#include "global/trace.h"
#include "outside/qrvgdump/dump_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/lock/global_lock.h"
#include "tests/grs/probe_runner.h"

namespace qrv {
namespace {

using Lines = std::map<std::string, std::string>;

// Each test gets a fresh region, built in this process by fixture_. area_ and table_ are plain
// pointers into it, so a test can alter region fields directly and see at once what a probe
// changed.
class GrsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    area_ = fixture_.area();
    table_ = area_->trace_table.get();
  }
  std::string key() const { return std::to_string(fixture_.key()); }
  // Puts the region's key in front, so callers start with the action. Tests that need an option
  // before the key, or another key, call run_probe themselves.
  Lines probe(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), key());
    return run_probe(args, env);
  }
  // A byte copy of the whole region. Comparing two of them shows that a probe wrote nothing,
  // provided no other process is using the region in between.
  std::vector<uint8_t> snapshot() const {
    auto* p = reinterpret_cast<const uint8_t*>(area_);
    return std::vector<uint8_t>(p, p + fixture_.size());
  }
  std::vector<TraceEntry> entries(uint8_t type, uint8_t point) {
    return trace_entries(area_, type, point);
  }

  // Declared before fixture_, so the directory exists before the region is built and outlives it
  // on destruction.
  ScopedTempDir dir_;
  RegionFixture fixture_;
  RegionArea* area_ = nullptr;
  TraceTable* table_ = nullptr;
};

TEST_F(GrsEndToEnd, ProbeAttachesAndGetsAFilledAnchor) {
  Lines l = probe({"attach"});
  EXPECT_EQ(l["exit"], "0");
  EXPECT_EQ(l["rc"], "0");
  EXPECT_EQ(l["anchor"], "d00000bc");
  EXPECT_EQ(l["area"], "30000000");
  EXPECT_EQ(l["pointers"], "8");
  char handles[64];
  // The probe prints both handles in hex without a prefix, joined by a comma: the region's key,
  // then its size.
  std::snprintf(handles, sizeof handles, "%x,%x", fixture_.key(), fixture_.size());
  EXPECT_EQ(l["handles"], handles);
  EXPECT_EQ(l["greq"], "2");  // attached; no request code is served yet
}

TEST_F(GrsEndToEnd, StorageTakenByAProbeIsSeenHere) {
  Lines l = probe({"get", "100", "0x5a"});
  ASSERT_EQ(l["result"], "0");
  EXPECT_EQ(l["length"], "112");
  const uint32_t address = static_cast<uint32_t>(std::stoul(l["address"], nullptr, 16));
  // The element the probe took must be the head of the region's own chain, at the address the
  // probe printed. The 100 bytes asked for show up as a length of 112 in both the reply and the
  // element header.
  ElementHeader* head = area_->scpget_chain.get();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(area_address(head), address);
  EXPECT_EQ(head->type, 0x5a);
  EXPECT_EQ(head->length.get(), 112u);
  EXPECT_EQ(check_region_storage(area_), "");

  char text[16];
  std::snprintf(text, sizeof text, "%x", address);
  EXPECT_EQ(probe({"free", text})["result"], "0");
  // A raw value of 0 is the empty chain, so the free has unlinked the only element. Freeing the
  // same address again must then answer 3, as a foreign address does.
  EXPECT_EQ(area_->scpget_chain.raw(), 0u);
  EXPECT_EQ(probe({"free", text})["result"], "3");
  EXPECT_EQ(probe({"free", "1000"})["result"], "3");  // a foreign address
}

// Each row breaks one condition of the attach and names the return code expected for it. spoil
// damages a field of the live region and mend puts it back, so the rows stay independent; rows
// without them vary the probe's command line instead.
TEST_F(GrsEndToEnd, FailedAttachLeavesAnchorAndAreaAlone) {
  struct Case {
    const char* what;
    std::string rc;
    void (*spoil)(RegionArea*);
    void (*mend)(RegionArea*);
    bool other_key;
    bool take_base;
  } cases[] = {
      {"missing key", "2", nullptr, nullptr, true, false},
      {"magic cleared", "13", [](RegionArea* a) { a->magic[0] = 0; },
       [](RegionArea* a) { a->magic[0] = kAreaMagic[0]; }, false, false},
      {"version changed", "13", [](RegionArea* a) { a->layout_version.set(kAreaLayoutVersion + 1); },
       [](RegionArea* a) { a->layout_version.set(kAreaLayoutVersion); }, false, false},
      {"region ended", "2", [](RegionArea* a) { a->region_state = kStateEnded; },
       [](RegionArea* a) { a->region_state = kStateNotStarted; }, false, false},
      {"region-global process gone", "2",
       [](RegionArea* a) { a->region_global->start_time.set(a->region_global->start_time.get() + 1); },
       [](RegionArea* a) { a->region_global->start_time.set(a->region_global->start_time.get() - 1); },
       false, false},
      {"base taken in the probe", "8", nullptr, nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.spoil != nullptr) c.spoil(area_);
    // Taken after spoil, so the comparison below covers just what the failed attach did and not
    // the test's own damage.
    const std::vector<uint8_t> before = snapshot();
    std::vector<std::string> args;
    if (c.take_base) args.push_back("-takebase");
    // The exclusive or with a nonzero constant always gives a key other than the fixture's.
    args.push_back(c.other_key ? std::to_string(fixture_.key() ^ 0x5a5a5a5a) : key());
    args.push_back("attach");
    Lines l = run_probe(args);
    EXPECT_EQ(l["exit"], "0");
    EXPECT_EQ(l["rc"], c.rc);
    EXPECT_EQ(l["changed"], "0");
    EXPECT_EQ(l["greq"], "8");
    EXPECT_TRUE(snapshot() == before);
    if (c.mend != nullptr) c.mend(area_);
  }
  // Attaching once more shows that every mend restored its field and that the failed attempts left
  // the region usable.
  EXPECT_EQ(probe({"attach"})["rc"], "0");
}

TEST_F(GrsEndToEnd, NoForwardingLibraryGives11) {
  // The option has to precede the key, because the probe stops reading options at the first
  // argument without a dash.
  Lines l = run_probe({"-nolib", key(), "attach"});
  EXPECT_EQ(l["rc"], "11");
  EXPECT_EQ(l["changed"], "0");
  EXPECT_EQ(l["greq"], "8");
}

TEST_F(GrsEndToEnd, DetachEndsTheServices) {
  Lines l = probe({"detach"});
  EXPECT_EQ(l["detached"], "0");
  EXPECT_EQ(l["area_after"], "0");
  EXPECT_EQ(l["trace_after"], "8");
  EXPECT_EQ(l["greq_after"], "8");
  EXPECT_EQ(l["mapped_after"], "0");
}

TEST_F(GrsEndToEnd, SecondAttachAnswersOnTheSameMapping) {
  Lines l = probe({"twice"});
  EXPECT_EQ(l["rc"], "0");
  EXPECT_EQ(l["rc2"], "0");
  EXPECT_EQ(l["area2"], "30000000");
}

TEST_F(GrsEndToEnd, AttachFailsAfterTeardown) {
  // The key is copied while the region still stands, since the probe needs it after the teardown.
  const std::string k = key();
  fixture_.teardown();
  Lines l = run_probe({k, "attach"});
  EXPECT_EQ(l["rc"], "2");
}

TEST_F(GrsEndToEnd, ProbeTraceCarriesItsPidAndNoLockMark) {
  area_->storage_control->once = kOnceDone;
  Lines l = probe({"trace", "1"});
  ASSERT_EQ(l["failed"], "0");
  const uint32_t pid = static_cast<uint32_t>(std::stoul(l["pid"]));
  std::vector<TraceEntry> got = entries(0x77, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task.get(), pid);  // the placeholder: no KJ_GREQ call yet
  EXPECT_EQ(got[0].pid.get(), pid);
  // The probe sent kind 1. The stored entry must also have the kKindNoLock bit, so the mark is
  // expected to be present here, not absent.
  EXPECT_EQ(got[0].kind, 1 | kKindNoLock);
}

TEST_F(GrsEndToEnd, FourProcessesTraceEveryTagOnce) {
  std::vector<std::unique_ptr<Probe>> probes;
  // All four are started before the first is waited for, so their trace calls can overlap.
  for (int i = 0; i < 4; ++i) {
    probes.push_back(std::make_unique<Probe>());
    start_probe(probes.back().get(), {key(), "trace", "400"});
  }
  std::set<uint32_t> pids;
  for (auto& p : probes) {
    Lines l = p->finish(60000);
    ASSERT_EQ(l["failed"], "0");
    pids.insert(static_cast<uint32_t>(std::stoul(l["pid"])));
  }
  std::map<std::pair<uint32_t, uint32_t>, int> seen;
  // Each entry carries the writer's pid in a and its sequence number in b, so a pair names one
  // call. Four probes with 400 calls give 1600 distinct pairs; a lost entry would lower that
  // number and a doubled one would make a count 2.
  for (const TraceEntry& e : entries(0x77, 1)) ++seen[{load_be32(e.a), load_be32(e.b)}];
  EXPECT_EQ(seen.size(), 1600u);
  for (uint32_t pid : pids) {
    for (uint32_t seq = 1; seq <= 400; ++seq) EXPECT_EQ((seen[{pid, seq}]), 1) << pid << "/" << seq;
  }
  // Although four processes start tracing together, the one-time entry may appear a single time.
  EXPECT_EQ(entries(kTraceOnce, 0).size(), 1u);
}

TEST_F(GrsEndToEnd, FourProcessesGetAndFreeAtOnce) {
  const uint32_t free_before = free_region_bytes(area_);
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 4; ++i) {
    probes.push_back(std::make_unique<Probe>());
    // The last argument seeds the probe's random numbers, so the four run different but repeatable
    // sequences of 2000 steps.
    start_probe(probes.back().get(), {key(), "churn", "2000", std::to_string(i + 1)});
  }
  for (auto& p : probes) EXPECT_EQ(p->finish(60000)["errors"], "0");
  EXPECT_EQ(check_region_storage(area_), "");
  EXPECT_EQ(area_->scpget_chain.raw(), 0u);
  // Every probe frees what it still holds before it ends, so the free space must not have shrunk.
  EXPECT_GE(free_region_bytes(area_), free_before);
}

TEST_F(GrsEndToEnd, HolderKilledDoesNotStopTheRegion) {
  Probe holder;
  start_probe(&holder, {key(), "hold", "60000"});
  // Waiting for "held" makes sure the lock is owned when the kill comes; a kill before that would
  // leave nothing to recover. The probe printed its pid earlier, so the next await finds it in the
  // text already read.
  ASSERT_EQ(holder.await("held"), "0");
  const uint32_t holder_pid = static_cast<uint32_t>(std::stoul(holder.await("pid")));
  kill(holder.pid, SIGKILL);
  // Reaps the killed holder, so that it is really gone before the next probe asks for the lock.
  holder.finish(5000);
  Lines l = probe({"trace", "1"});
  EXPECT_EQ(l["failed"], "0");
  // The later probe's trace call finds the dead owner and leaves one entry: "Dead" in a and the
  // owner's pid in b. This pid is little-endian, unlike the probe's own tags.
  std::vector<TraceEntry> dead = entries(kTraceLock, kPointOwnerDied);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(std::memcmp(dead[0].a, "Dead", 4), 0);
  EXPECT_EQ(load_le32(dead[0].b), holder_pid);
  EXPECT_EQ(fs_ram_sem_state(area_->global_lock).owner, 0);
}

TEST_F(GrsEndToEnd, SpoiledLockRefusesStorageAndChangesNothing) {
  store_le16(area_->global_lock, 0);  // the lock's size field
  const std::vector<uint8_t> before = snapshot();
  Lines l = probe({"get", "64", "0x42"});
  EXPECT_EQ(l["result"], "1");
  EXPECT_NE(l["code"], "0");
  EXPECT_TRUE(snapshot() == before);
  // The size is put back before the fixture is destroyed.
  store_le16(area_->global_lock, kFsSemSize);
}

TEST_F(GrsEndToEnd, ShutMovesTheRegionOnceAndDumpRuns) {
  area_->region_state = kStateRunning;
  area_->request_trace = 1;
  EXPECT_EQ(probe({"shut"})["shut"], "0");
  EXPECT_EQ(area_->region_state, kStateShutdownRequested);
  // Just the first request moves the state. The second gets -1, yet both are traced, hence two
  // entries below.
  EXPECT_EQ(probe({"shut"})["shut"], "-1");
  std::vector<TraceEntry> shut = entries(kTraceServices, kPointShut);
  ASSERT_EQ(shut.size(), 2u);
  // The text "Shut" followed by the new state as a four-byte big-endian number, so the state sits
  // in the last byte.
  const uint8_t want[8] = {'S', 'h', 'u', 't', 0, 0, 0, kStateShutdownRequested};
  EXPECT_EQ(std::memcmp(shut[0].a, want, 8), 0);

  Lines d = probe({"dump"});
  EXPECT_EQ(d["dump"], "0");
  // The probe was given neither code nor caller, so these are the defaults, blank-padded to eight
  // characters.
  EXPECT_EQ(d["code"], "NoCode  ");
  EXPECT_EQ(d["caller"], "NoCaller");
  dump::DumpSummary s;
  ASSERT_TRUE(dump::summarize_dump(dump::kDumpDataset, &s));
  EXPECT_EQ(std::to_string(s.request.pid.get()), d["pid"]);
  EXPECT_EQ(std::string(s.request.code, 8), "NoCode  ");
  EXPECT_EQ(std::string(s.request.caller, 8), "NoCaller");
  EXPECT_EQ(std::to_string(s.lock_owner), d["pid"]);  // dumped under the probe's hold
}

// Runs the builder's steps one at a time instead of using the fixture, to attach between them.
// Before publish_region the answer is 13, the same as for a cleared magic; after it 0; after the
// teardown 2.
TEST(GrsBuilderSteps, AttachWaitsForTheMagicWrittenLast) {
  GlobalRequestAnchor anchor{};
  GlobalRequestBlock block{};
  BuiltRegion region;
  std::string error;
  ASSERT_EQ(init_region(RegionParameters{}, platform_os_calls(), &anchor, &region, &error), 0) << error;
  ASSERT_EQ(add_region_global(&region, &anchor, &block, &error), 0) << error;
  const std::string key = std::to_string(region.key);
  EXPECT_EQ(run_probe({key, "attach"})["rc"], "13");
  publish_region(&region);
  EXPECT_EQ(run_probe({key, "attach"})["rc"], "0");  // the builder's hold does not stop it
  teardown_region(&region);
  EXPECT_EQ(run_probe({key, "attach"})["rc"], "2");
}

}  // namespace
}  // namespace qrv
