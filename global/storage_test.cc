/*
 * Drives region storage through region_get and region_release and through the SCPGET and SCPFREE
 * services, then task storage with its chain to a request block. A test takes or frees blocks and
 * judges the outcome from outside: free_region_bytes for what a refusal may not change, the SCPGET
 * chain head for ownership, and check_region_storage, whose empty string means sound. The global
 * lock is held from SetUp to TearDown, because region_get and region_release leave locking to
 * their caller. The trace test reads back the entries written with the storage switch on.
 */
#include "global/storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "global/lock.h"
#include "global/process_state.h"
#include "global/services.h"
#include "global/trace.h"
#include "outside/regionbuild/region_fixture.h"

namespace qrv {
namespace {

class GrsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params_.pages = 64;
    fixture_ = std::make_unique<RegionFixture>(params_);
    ASSERT_TRUE(fixture_->ok()) << fixture_->error();
    area_ = fixture_->area();
    ASSERT_EQ(lock_area(), 0u);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion; with no usable region the lock
    // was never taken, so there is nothing to give back.
    if (fixture_ && fixture_->ok()) unlock_area();
  }

  StorageRequest request(uint32_t length, uint8_t type = 0x42) {
    StorageRequest r{};
    r.length.set(length);
    r.type = type;
    return r;
  }

  RegionParameters params_;
  std::unique_ptr<RegionFixture> fixture_;
  RegionArea* area_ = nullptr;
};

// Lengths at the edges of the rounding: 17 becomes 32 and 4096 stays as it is. 0xFFFFFFF8 would
// round up to 0x100000000, which overflows 32 bits. kMaxElementLength + 1 is 0x1000000, already a
// multiple of 16, so rounding lets it through and a length limit has to refuse it.
TEST_F(GrsStorageTest, RoundsAndRefusesLengths) {
  struct Case {
    uint32_t asked;
    bool served;
    uint32_t length;
  } cases[] = {
      {1, true, 16},
      {17, true, 32},
      {0, true, 16},
      {16, true, 16},
      {4096, true, 4096},
      {0xFFFFFFF8u, false, 0},
      {area_size(area_) + 1, false, 0},
      {kMaxElementLength + 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const uint32_t free_before = free_region_bytes(area_);
    ElementHeader* b = region_get(area_, c.asked, 0x42);
    EXPECT_EQ(b != nullptr, c.served);
    if (b == nullptr) {
      EXPECT_EQ(free_region_bytes(area_), free_before);
      continue;
    }
    EXPECT_EQ(b->type, 0x42);
    EXPECT_EQ(b->length.get(), c.length);
    EXPECT_EQ((area_address(b) - area_address(area_)) % 16, 0u);
    region_release(area_, b);
    EXPECT_EQ(check_region_storage(area_), "");
  }
}

// 3 * 4096 + 100 is 12388, rounded up to 12400: three pages hold only 12288, so a fourth is
// needed, and the block starts at the front of the new run of pages.
TEST_F(GrsStorageTest, GrowsByWholePagesForALargeRequest) {
  StorageControl* scb = area_->storage_control.get();
  auto pages_in_use = [&] {
    int n = 0;
    for (uint32_t p = 0; p < scb->pages.get(); ++p) n += scb->page_map[p];
    return n;
  };
  const int before = pages_in_use();
  ElementHeader* b = region_get(area_, 3 * kPageSize + 100, 0x42);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pages_in_use(), before + 4);
  EXPECT_EQ((area_address(b) - area_address(area_)) % kPageSize, 0u);
  EXPECT_EQ(check_region_storage(area_), "");
}

TEST_F(GrsStorageTest, ExhaustedStorageChangesNothing) {
  std::vector<ElementHeader*> taken;
  while (ElementHeader* b = region_get(area_, kPageSize, 0x42)) taken.push_back(b);
  ASSERT_FALSE(taken.empty());
  StorageControl* scb = area_->storage_control.get();
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(scb),
                              reinterpret_cast<uint8_t*>(scb) + sizeof *scb);
  const uint32_t free_before = free_region_bytes(area_);
  const uint32_t chain_before = area_->scpget_chain.raw();
  EXPECT_EQ(region_get(area_, 2 * kPageSize, 0x42), nullptr);
  StorageRequest r = request(2 * kPageSize);
  // The service call itself succeeds with 0; the lack of storage is reported in the request's
  // result field.
  EXPECT_EQ(scpget_service(&r), 0);
  EXPECT_EQ(r.result, 1);
  // The copy covers the whole control block, the sentinel's links included, so a half-made growth
  // or unlinking would show.
  EXPECT_EQ(std::memcmp(before.data(), scb, sizeof *scb), 0);
  EXPECT_EQ(free_region_bytes(area_), free_before);
  EXPECT_EQ(area_->scpget_chain.raw(), chain_before);
  for (ElementHeader* b : taken) region_release(area_, b);
  EXPECT_EQ(check_region_storage(area_), "");
}

TEST_F(GrsStorageTest, AdjacentBlocksMergeInEitherOrder) {
  FreeBlock* sentinel = &area_->storage_control->sentinel;
  for (bool first_then_second : {true, false}) {
    SCOPED_TRACE(first_then_second);
    // Empty the free list, so the next blocks come from one fresh page in a row.
    while (sentinel->next.get() != sentinel) {
      ASSERT_NE(region_get(area_, sentinel->next->length.get(), 0x42), nullptr);
    }
    ElementHeader* a = region_get(area_, 64, 0x42);
    ElementHeader* b = region_get(area_, 96, 0x42);
    // 64 + 96 + 3936 fill the page of 4096. The guard stays taken so that the merged block has no
    // free neighbour behind it and its length is exactly 160.
    ElementHeader* guard = region_get(area_, kPageSize - 160, 0x42);
    ASSERT_EQ(area_address(b), area_address(a) + 64);
    ASSERT_EQ(area_address(guard), area_address(b) + 96);
    region_release(area_, first_then_second ? a : b);
    region_release(area_, first_then_second ? b : a);
    auto* merged = reinterpret_cast<FreeBlock*>(a);
    EXPECT_EQ(merged->type, kTypeFree);
    EXPECT_EQ(merged->length.get(), 160u);
    EXPECT_EQ(sentinel->next.get(), merged);
    EXPECT_EQ(merged->next.get(), sentinel);
    EXPECT_EQ(check_region_storage(area_), "");
    region_release(area_, guard);
    // 160 + 3936 joins up to the full page, which stays on the free list; the next round's
    // emptying loop takes it.
    EXPECT_EQ(merged->length.get(), kPageSize);
  }
}

TEST_F(GrsStorageTest, ScpFreeRefusesWhatItDidNotHandOut) {
  StorageRequest r = request(40);
  ASSERT_EQ(scpget_service(&r), 0);
  ASSERT_EQ(r.result, 0);
  const uint32_t taken = r.address.raw();
  // The 40 bytes asked for are rounded up to 48, and the service writes that length back into the
  // request.
  EXPECT_EQ(r.length.get(), 48u);
  EXPECT_EQ(area_->scpget_chain.raw(), taken);

  ElementHeader* other = region_get(area_, 32, 0x42);  // in the area, not on the chain
  struct Case {
    const char* what;
    uint32_t address;
  } cases[] = {{"null", 0},
               {"outside the area", 0x10000},
               {"inside, not on the chain", area_address(other)},
               {"inside a taken block", taken + 16}};
  const uint32_t free_before = free_region_bytes(area_);
  // The last case lies 16 bytes into the block, aligned like a header, but no chain element starts
  // there. A refusal returns 3 and leaves both the free bytes and the chain head alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageRequest f = request(0);
    f.address.set_raw(c.address);
    EXPECT_EQ(scpfree_service(&f), 3);
    EXPECT_EQ(free_region_bytes(area_), free_before);
    EXPECT_EQ(area_->scpget_chain.raw(), taken);
  }
  StorageRequest f = request(0);
  f.address.set_raw(taken);
  EXPECT_EQ(scpfree_service(&f), 0);
  EXPECT_EQ(area_->scpget_chain.raw(), 0u);
  EXPECT_EQ(scpfree_service(&f), 3);  // double free
  EXPECT_EQ(check_region_storage(area_), "");
}

TEST_F(GrsStorageTest, RandomSequenceKeepsTheStorageSound) {
  // A fixed seed repeats the same sequence on each run. About two steps in three take a block, so
  // the number held tends to grow and refusals for lack of storage can occur.
  std::mt19937 rng(12345);
  std::vector<uint32_t> held;
  const uint32_t free_start = free_region_bytes(area_);
  for (int i = 0; i < 3000; ++i) {
    if (held.empty() || rng() % 3 != 0) {
      StorageRequest r = request(rng() % 3000);
      ASSERT_EQ(scpget_service(&r), 0);
      // A refusal for lack of storage still returns 0 from the call, so only the result tells
      // whether there is an address to hold.
      if (r.result == 0) held.push_back(r.address.raw());
    } else {
      size_t k = rng() % held.size();
      StorageRequest r = request(0);
      r.address.set_raw(held[k]);
      ASSERT_EQ(scpfree_service(&r), 0);
      held.erase(held.begin() + static_cast<long>(k));
    }
    if (i % 100 == 0) {
      ASSERT_EQ(check_region_storage(area_), "") << "step " << i;
    }
  }
  for (uint32_t a : held) {
    StorageRequest r = request(0);
    r.address.set_raw(a);
    ASSERT_EQ(scpfree_service(&r), 0);
  }
  EXPECT_EQ(check_region_storage(area_), "");
  // Not equality: pages added on the way may stay as free blocks, so there can be more free bytes
  // than at the start.
  EXPECT_GE(free_region_bytes(area_), free_start);
}

TEST_F(GrsStorageTest, InvariantCheckerSeesDamage) {
  ElementHeader* b = region_get(area_, 64, 0x42);
  region_release(area_, b);
  auto* f = reinterpret_cast<FreeBlock*>(area_->storage_control->sentinel.next.get());
  const uint32_t len = f->length.get();
  // Lengths must be multiples of 16, so 8 more is damage. It is put back before the link is bent,
  // so that the second finding comes from the link alone.
  f->length.set(len + 8);
  EXPECT_NE(check_region_storage(area_), "");
  f->length.set(len);
  f->prev.set_raw(f->prev.raw() + 16);
  EXPECT_NE(check_region_storage(area_), "");
}

TEST_F(GrsStorageTest, TaskStorageChainsToTheRequester) {
  GlobalRequestBlock owner{};
  void* a = task_get(&owner, 10, 0xD3);
  void* b = task_get(&owner, 0, 0xA0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(task_header(a)->type, 0xD3);
  EXPECT_EQ(task_header(a)->length.get(), 18u);
  EXPECT_EQ(task_header(b)->length.get(), 8u);
  std::vector<void*> seen;
  task_for_each(&owner, [&](TaskStorage* s) { seen.push_back(s->data()); });
  EXPECT_EQ(seen, (std::vector<void*>{b, a}));  // newest first

  int stranger = 0;
  EXPECT_EQ(task_free(&owner, &stranger), kChainNotFound);
  EXPECT_EQ(task_free(&owner, nullptr), kChainNotFound);
  EXPECT_EQ(task_free(&owner, a), kChainOk);
  EXPECT_EQ(task_free(&owner, a), kChainNotFound);
  EXPECT_EQ(task_get(&owner, kMaxElementLength - 7, 0xD3), nullptr);  // header would not hold it
  task_free_all(&owner);
  EXPECT_EQ(owner.task_storage, nullptr);
}

TEST_F(GrsStorageTest, TracesWithTheStorageSwitch) {
  area_->storage_trace = 1;
  area_->storage_control->once = kOnceDone;
  auto count = [&](uint8_t type, uint8_t point) { return trace_entries(area_, type, point).size(); };
  StorageRequest r = request(20);
  ASSERT_EQ(scpget_service(&r), 0);
  EXPECT_EQ(count(kTraceServices, kPointScpGetEntry), 1u);
  EXPECT_EQ(count(kTraceRegionStorage, kPointGot), 1u);
  std::vector<TraceEntry> exit = trace_entries(area_, kTraceServices, kPointScpGetExit);
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ(load_be32(exit[0].a), r.address.raw());
  EXPECT_EQ(exit[0].b[0], 0x42);  // type, then result
  EXPECT_EQ(exit[0].b[1], 0);

  StorageRequest f = request(0);
  f.address.set_raw(0x10000);  // outside the area: its header is not read
  EXPECT_EQ(scpfree_service(&f), 3);
  std::vector<TraceEntry> missing = trace_entries(area_, kTraceRegionStorage, kPointFreeNotFound);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].kind, kKindError);
  EXPECT_EQ(load_be32(missing[0].a), 0x10000u);
  EXPECT_EQ(load_be32(missing[0].b), 0u);
  f.address = r.address;
  EXPECT_EQ(scpfree_service(&f), 0);
  // Refused and successful calls alike write an entry and an exit record, hence 2; only the
  // successful one adds a released record.
  EXPECT_EQ(count(kTraceServices, kPointScpFreeEntry), 2u);
  EXPECT_EQ(count(kTraceServices, kPointScpFreeExit), 2u);
  EXPECT_EQ(count(kTraceRegionStorage, kPointReleased), 1u);

  // Task storage: a null free traces "Err-Null" only, an unknown one its address.
  GlobalRequestBlock owner{};
  void* p = task_get(&owner, 8, 0xD3);
  EXPECT_EQ(count(kTraceTaskStorage, kPointTaskGot), 1u);
  EXPECT_EQ(task_free(&owner, nullptr), kChainNotFound);
  std::vector<TraceEntry> null_free = trace_entries(area_, kTraceTaskStorage, kPointTaskFreeNull);
  ASSERT_EQ(null_free.size(), 1u);
  EXPECT_EQ(std::memcmp(null_free[0].a, "Err-Null", 8), 0);
  // Null is turned away before the chain is searched, so no step is traced. The later search for
  // the stranger passes the one block on the chain and traces one step.
  EXPECT_EQ(count(kTraceTaskStorage, kPointTaskStep), 0u);
  int stranger = 0;
  EXPECT_EQ(task_free(&owner, &stranger), kChainNotFound);
  std::vector<TraceEntry> unknown = trace_entries(area_, kTraceTaskStorage, kPointTaskNotFound);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(std::memcmp(unknown[0].a, "Err-", 4), 0);
  EXPECT_EQ(count(kTraceTaskStorage, kPointTaskNotFoundHeader), 1u);
  EXPECT_EQ(count(kTraceTaskStorage, kPointTaskStep), 1u);
  EXPECT_EQ(task_free(&owner, p), kChainOk);
  EXPECT_EQ(count(kTraceTaskStorage, kPointTaskFreed), 1u);
  EXPECT_EQ(task_get(&owner, kMaxElementLength, 0xD3), nullptr);
  EXPECT_EQ(count(kTraceTaskStorage, kPointTaskGetFailed), 1u);
}

TEST_F(GrsStorageTest, TaskStorageUsesThePlaceholderBeforeAnyRequest) {
  ProcessState& st = process_state();
  GlobalRequestBlock* saved = st.current;
  st.current = nullptr;
  void* p = task_get(24, 0xD4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(st.placeholder.task_storage->data(), p);
  // Freed before current is restored: with another owner current, task_free would search that
  // owner's chain and not find the block.
  EXPECT_EQ(task_free(p), kChainOk);
  st.current = saved;
}

}  // namespace
}  // namespace qrv
