/*
 * Tests the global lock, the semaphore waits and the region state changes on a fixture region,
 * with forked children playing the other process. Parent and child meet through the region itself
 * and one shared atomic word: the parent polls until the child has reached a known point, acts
 * under the lock, then collects the child. A child reports through its exit code, where 0 is
 * success and the other values tell which step failed. The trace entries left in the region then
 * show what the lock code did and how often.
 */
#include "global/lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "global/chain.h"
#include "global/process_state.h"
#include "global/services.h"
#include "global/storage.h"
#include "global/trace.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/clock/clock.h"
#include "platform/lock/global_lock.h"

namespace qrv {
namespace {

class GrsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    area_ = fixture_.area();
    table_ = area_->trace_table.get();
    area_->storage_control->once = kOnceDone;
  }

  std::vector<TraceEntry> entries(uint8_t type, uint8_t point) {
    return trace_entries(area_, type, point);
  }
  // Reads the semaphore's state without taking the lock, so it can be polled while a child holds
  // it; 0 means free.
  pid_t owner() { return fs_ram_sem_state(area_->global_lock).owner; }

  // A child that takes the lock directly, says so and holds it until killed or `hold_ms`.
  pid_t holder(int hold_ms) {
    std::atomic<uint32_t>* flag = &shared_->flag;
    // The child goes to the platform semaphore directly, past lock_area, so its hold adds no trace
    // entries and does not count in lock_depth.
    return fork_child([=, this] {
      if (fs_ram_sem_request(area_->global_lock, -1) != 0) return 2;
      // Set only after the request succeeded: a parent that reads 1 knows the lock is held.
      flag->store(1);
      default_clock().sleep_ms(static_cast<uint32_t>(hold_ms));
      // Still the owner: nobody else's unlock took the hold away.
      int rc = fs_ram_sem_state(area_->global_lock).owner == static_cast<pid_t>(getpid()) ? 0 : 3;
      fs_ram_sem_clear(area_->global_lock);
      return rc;
    });
  }

  // Mapped when the fixture object is built, before any fork, and MAP_SHARED, so a child's stores
  // reach the parent. The anonymous mapping starts as zero, which the polls for 1 and the sleep
  // count rely on.
  struct Shared {
    std::atomic<uint32_t> flag;
  };

  RegionFixture fixture_;
  RegionArea* area_ = nullptr;
  TraceTable* table_ = nullptr;
  // Shared with forked children: a word in the common work area would do as well, but the
  // area's own fields must stay untouched for the comparisons.
  Shared* shared_ = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
};

TEST_F(GrsLockTest, NestedHoldsAndAStrayUnlock) {
  area_->request_trace = 1;
  ASSERT_EQ(lock_area(), 0u);
  ASSERT_EQ(lock_area(), 0u);
  EXPECT_EQ(process_state().lock_depth, 2u);
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(owner(), static_cast<pid_t>(getpid()));  // the nested unlock did not release
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(owner(), 0);
  EXPECT_EQ(unlock_area(), 0u);  // nothing held
  // Two locks give two entries, but three unlocks give three: unlock_area traces "ULck" before it
  // looks at the depth, so the refused call is counted too.
  EXPECT_EQ(entries(kTraceLock, kPointLock).size(), 2u);
  EXPECT_EQ(entries(kTraceLock, kPointUnlock).size(), 3u);
  std::vector<TraceEntry> errors = entries(kTraceLock, kPointUnlockError);
  ASSERT_EQ(errors.size(), 1u);
  // The eight characters fill field A and run on into field B.
  EXPECT_EQ(std::memcmp(errors[0].a, "ErrorFlg", 8), 0);
  // Written at depth 0, so the no-lock mark joins the error kind; the "Dead" entry, written under
  // a hold, has the error kind alone.
  EXPECT_EQ(errors[0].kind, kKindError | kKindNoLock);
  const TraceEntry lock = entries(kTraceLock, kPointLock)[0];
  EXPECT_EQ(std::memcmp(lock.a, "Lock", 4), 0);
}

TEST_F(GrsLockTest, StrayUnlockLeavesAnotherProcessHoldInPlace) {
  pid_t child = holder(400);
  ASSERT_TRUE(wait_until([&] { return shared_->flag.load() == 1; }, 5000));
  EXPECT_EQ(unlock_area(), 0u);  // its error entry waits for the child's hold to end
  // Exit code 0 means the child still owned the lock after its 400 ms; 3 would mean the stray
  // unlock had taken it away.
  EXPECT_EQ(wait_child(child, 5000), 0);
  std::vector<TraceEntry> errors = entries(kTraceLock, kPointUnlockError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::memcmp(errors[0].a, "ErrorFlg", 8), 0);
}

TEST_F(GrsLockTest, HolderKilledIsTracedAsDeadAndTheLockGoesOn) {
  // The hold far outlasts the test, so the kill is certain to hit a child that owns the lock.
  pid_t child = holder(60000);
  ASSERT_TRUE(wait_until([&] { return shared_->flag.load() == 1; }, 5000));
  kill(child, SIGKILL);
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Collecting
  // the child first makes sure the owner is gone before the lock is requested.
  EXPECT_EQ(wait_child(child, 5000), 128 + SIGKILL);
  ASSERT_EQ(area_->request_trace, 0);  // traced whatever the switch says
  ASSERT_EQ(lock_area(), 0u);
  std::vector<TraceEntry> dead = entries(kTraceLock, kPointOwnerDied);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(std::memcmp(dead[0].a, "Dead", 4), 0);
  // Field B is a copy of the lock word, which still names the dead owner when the entry is made.
  EXPECT_EQ(load_le32(dead[0].b), static_cast<uint32_t>(child));
  EXPECT_EQ(dead[0].kind, kKindError);
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(owner(), 0);
}

TEST_F(GrsLockTest, FailedLockTouchesNothing) {
  ASSERT_EQ(lock_area(), 0u);
  // Allocated while the lock still works, so that the free request below has a real block to name.
  ElementHeader* b = region_get(area_, 64, 0x42);
  ASSERT_EQ(unlock_area(), 0u);
  area_->request_trace = 1;
  area_->storage_trace = 1;
  store_le16(area_->global_lock, 13);  // the lock's size field spoiled
  // The copy is taken after the switches and the spoiled size field are in place, so any later
  // difference comes from the services. With both traces on, a stray trace entry would show up as
  // well.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(area_),
                              reinterpret_cast<uint8_t*>(area_) + fixture_.size());
  StorageRequest get{};
  get.length.set(100);
  get.type = 0x42;
  EXPECT_EQ(scpget_service(&get), kSemInvalidParameter);
  EXPECT_EQ(get.result, 1);
  StorageRequest put{};
  put.address.set(b);
  EXPECT_EQ(scpfree_service(&put), kSemInvalidParameter);
  TraceEntry e = make_trace(0x33, 1, 1, 0u, 0u);
  EXPECT_EQ(trace_service(&e), kSemInvalidParameter);
  EXPECT_EQ(dump_service(), kSemInvalidParameter);
  EXPECT_EQ(shut_service(), -1);
  // The failing code is kept outside the region, through store_return_code, so it can be recorded
  // while the region stays untouched.
  EXPECT_EQ(fixture_.rc_area(), kSemInvalidParameter);
  EXPECT_FALSE(process_state().holds_lock());
  EXPECT_EQ(std::memcmp(before.data(), area_, fixture_.size()), 0);
  store_le16(area_->global_lock, kFsSemSize);
}

TEST_F(GrsLockTest, WaitEndsWhenAnotherProcessPosts) {
  area_->request_trace = 1;
  ASSERT_EQ(lock_area(), 0u);
  auto* pcb = reinterpret_cast<Pcb*>(region_get(area_, kPcbLength, kTypeTaskPcb));
  // Clears all but the first 8 bytes, so the semaphore and the pid start at 0 and the poll below
  // cannot succeed on leftovers.
  std::memset(reinterpret_cast<uint8_t*>(pcb) + 8, 0, kPcbLength - 8);
  ASSERT_EQ(unlock_area(), 0u);
  pid_t a = fork_child([=, this] {
    process_state().current = nullptr;
    begin_process_state(area_, fixture_.anchor(), platform_os_calls());
    pcb->pid.set(current_pid());
    if (lock_area() != 0 || lock_area() != 0) return 2;  // a nested hold is given back too
    uint32_t rc = wait_on_semaphore(&pcb->wait_sem);
    // The wait drops the extra hold, gives back the last one and takes both again: depth 2, then 0
    // while waiting, then 2.
    if (process_state().lock_depth != 2) return 4;
    unlock_area();
    unlock_area();
    return rc == 0 ? 0 : 3;
  });
  // A is waiting once its semaphore is set and the lock is free again.
  ASSERT_TRUE(wait_until([&] { return pcb->wait_sem.get() == 1 && pcb->pid.get() == uint32_t(a) && owner() == 0; }, 5000));
  ASSERT_EQ(lock_area(), 0u);
  EXPECT_EQ(post_process(pcb), 0u);
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(wait_child(a, 5000), 0);
  EXPECT_EQ(entries(kTraceWait, kPointWait).size(), 1u);
  EXPECT_EQ(entries(kTraceWait, kPointWaitEnd).size(), 1u);
  std::vector<TraceEntry> posts = entries(kTraceLock, kPointPost);
  ASSERT_EQ(posts.size(), 1u);
  char text[8];
  format_pid8(static_cast<uint32_t>(a), text);
  EXPECT_EQ(std::memcmp(posts[0].a, text, 8), 0);
}

TEST_F(GrsLockTest, PostBetweenUnlockAndWaitIsNotLost) {
  ASSERT_EQ(lock_area(), 0u);
  auto* pcb = reinterpret_cast<Pcb*>(region_get(area_, kPcbLength, kTypeTaskPcb));
  std::memset(reinterpret_cast<uint8_t*>(pcb) + 8, 0, kPcbLength - 8);
  ASSERT_EQ(unlock_area(), 0u);
  std::atomic<uint32_t>* flag = &shared_->flag;
  pid_t a = fork_child([=, this] {
    OsCalls os = platform_os_calls();
    static std::atomic<uint32_t>* gap;
    // Static because the replacement below has no captures, as a plain function pointer requires,
    // and can reach only static data.
    gap = flag;
    // The wait starts only after the post has been made.
    os.sem_wait = [](void* sem, int32_t ms) -> int32_t {
      // By now wait_on_semaphore has set the semaphore and given the lock back, which is exactly
      // the gap under test. The parent answers with 2 after its post.
      gap->store(1);
      while (gap->load() != 2) default_clock().sleep_ms(5);
      // The semaphore is already clear here, so the real wait returns at once. Were the post lost,
      // the 2000 ms slices would repeat and the child would miss the parent's 5000 ms limit.
      return platform_os_calls().sem_wait(sem, ms);
    };
    begin_process_state(area_, fixture_.anchor(), os);
    if (lock_area() != 0) return 2;
    uint32_t rc = wait_on_semaphore(&pcb->wait_sem);
    unlock_area();
    return rc == 0 ? 0 : 3;
  });
  ASSERT_TRUE(wait_until([&] { return flag->load() == 1; }, 5000));
  ASSERT_EQ(lock_area(), 0u);
  // The number serves only the trace text; the semaphore alone decides who wakes.
  post_semaphore(&pcb->wait_sem, 42);
  ASSERT_EQ(unlock_area(), 0u);
  flag->store(2);
  EXPECT_EQ(wait_child(a, 5000), 0);
}

TEST_F(GrsLockTest, PostTraceShowsThePidInEightCharacters) {
  area_->request_trace = 1;
  LE32 sem{};
  sem.set(1);
  ASSERT_EQ(lock_area(), 0u);
  EXPECT_EQ(post_semaphore(&sem, 42), 0u);
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(sem.get(), 0u);
  std::vector<TraceEntry> posts = entries(kTraceLock, kPointPost);
  ASSERT_EQ(posts.size(), 1u);
  // The number is right-aligned: six blanks and two digits.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(posts[0].a), 8), "      42");
}

TEST_F(GrsLockTest, AProcessConnectingWhileTheRegionStartsWakesOnThePostOfTheChange) {
  area_->request_trace = 1;
  area_->region_state = kStateStarting;
  ASSERT_EQ(lock_area(), 0u);
  auto* pcb = reinterpret_cast<Pcb*>(region_get(area_, kPcbLength, kTypeTaskPcb));
  std::memset(reinterpret_cast<uint8_t*>(pcb) + 8, 0, kPcbLength - 8);
  // change_region_state finds the processes to post through the chains, and skips a block whose
  // pid is 0; the child fills in the pid.
  chain_push_front<4>(area_->task_chain, pcb);
  ASSERT_EQ(unlock_area(), 0u);
  std::atomic<uint32_t>* sleeps = &shared_->flag;
  pid_t a = fork_child([=, this] {
    // The test OS layer counts the sleeps: the wait must make none.
    static std::atomic<uint32_t>* count;
    count = sleeps;
    OsCalls os = platform_os_calls();
    os.sleep = [](uint32_t ms) -> int32_t {
      count->fetch_add(1);
      return platform_os_calls().sleep(ms);
    };
    process_state().current = nullptr;
    begin_process_state(area_, fixture_.anchor(), os);
    pcb->pid.set(current_pid());
    if (lock_area() != 0) return 2;
    uint32_t rc = wait_region_state_change(pcb);
    bool running = area_->region_state == kStateRunning;
    unlock_area();
    return rc == 0 && running ? 0 : 3;
  });
  // The change must not come sooner: a child that first looked at the state afterwards would
  // remember kStateRunning and wait for yet another change.
  ASSERT_TRUE(wait_until([&] { return pcb->wait_sem.get() == 1 && pcb->pid.get() == uint32_t(a) && owner() == 0; }, 5000));
  ASSERT_EQ(lock_area(), 0u);
  change_region_state(area_, kStateRunning);
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(wait_child(a, 5000), 0);
  EXPECT_EQ(sleeps->load(), 0u);
  // Among the posts of every connected process (the fixture's region-global one too), A's.
  char text[8];
  format_pid8(static_cast<uint32_t>(a), text);
  int posted = 0;
  for (const TraceEntry& e : entries(kTraceLock, kPointPost)) posted += std::memcmp(e.a, text, 8) == 0;
  EXPECT_EQ(posted, 1);
  std::vector<TraceEntry> changes = entries(kTraceLock, kPointStateChange);
  // One post, one wake, one entry: time slices that pass without a post stay inside
  // wait_on_semaphore and trace no "Change".
  ASSERT_EQ(changes.size(), 1u);
  const uint8_t want[8] = {'C', 'h', 'a', 'n', 'g', 'e', kStateRunning, kStateStarting};
  EXPECT_EQ(std::memcmp(changes[0].a, want, 8), 0);
}

TEST_F(GrsLockTest, RegionStateWaitEndsOnAChange) {
  area_->request_trace = 1;
  area_->region_state = kStateStarting;
  pid_t changer = fork_child([=, this] {
    default_clock().sleep_ms(300);
    // Stored directly, with no lock and no post, so only the polling form of the wait can notice
    // it. The 300 ms delay gives the parent time to remember kStateStarting first.
    area_->region_state = kStateRunning;
    return 0;
  });
  ASSERT_EQ(lock_area(), 0u);
  EXPECT_EQ(wait_region_state_change(), 0u);
  EXPECT_TRUE(process_state().holds_lock());
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(wait_child(changer, 5000), 0);
  std::vector<TraceEntry> changes = entries(kTraceLock, kPointStateChange);
  // Each 10 ms sleep ends in an entry, so about 300 ms can leave up to some 30 of them. Only the
  // last is sure to show the new state, hence the lower bound and back().
  ASSERT_GE(changes.size(), 1u);
  const uint8_t want[8] = {'C', 'h', 'a', 'n', 'g', 'e', kStateRunning, kStateStarting};
  EXPECT_EQ(std::memcmp(changes.back().a, want, 8), 0);
}

}  // namespace
}  // namespace qrv
