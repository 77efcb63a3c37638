// The region-global main loop, one cycle at a time, on a fixture area under a test clock.
#include "region/qrvgglbl/global_loop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "global/chain.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/bytes/bytes.h"
#include "platform/ramsem/ramsem.h"
#include "region/area/area.h"
#include "region/area/test_clock.h"

namespace qrv::gglbl {
namespace {

using area::RegionTime;

// A pid that no longer names a process.
uint32_t dead_pid() {
  pid_t child = fork();
  // The child leaves through _exit, so it neither flushes the stdio buffers copied from the test
  // nor runs the test program's exit handlers.
  if (child == 0) _exit(0);
  // Reaping matters: until it is waited for, an ended child stays a zombie and its pid still names
  // a process.
  waitpid(child, nullptr, 0);
  return static_cast<uint32_t>(child);
}

// Builds a region area, a fixed local time and a GlobalLoop whose hooks record their calls, then
// lets each test run single cycles. Tests call cycle() directly instead of run(), so SetUp takes
// the area lock that cycle() expects and TearDown gives it back; wait() drops and retakes it in
// between. The helpers place process blocks and schedule elements on the area's chains by hand,
// standing in for the processes that would put them there.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    a_ = fixture_.area();
    clock_.set_local(2026, 6, 15, 12, 0, 0);
    today_ = area::day_number(2026, 6, 15);
    a_->region_state = kStateRunning;
    LoopHooks hooks;
    // The result is read from the fixture at call time, so a test can turn acceptance into refusal
    // between two cycles.
    hooks.daemon = [this](uint32_t f, uint32_t, uint8_t*) {
      calls_.push_back(f);
      return daemon_rc_;
    };
    hooks.message = [this](int n) { messages_.push_back(n); };
    // Returns at once, so a cycle never sleeps; the recorded milliseconds are what compute_wait
    // chose, times 1000.
    hooks.wait = [this](uint32_t ms) {
      waits_.push_back(ms);
      return 0u;
    };
    loop_ = std::make_unique<GlobalLoop>(a_, fixture_.anchor(), hooks);
    ASSERT_EQ(area::lock(), 0u);
  }
  void TearDown() override { area::unlock(); }

  // State 2 is counted by system_check, which leaves out blocks in state 1. With on_main_chain
  // false the block is on no chain, and the caller puts it on the bound or dead chain or uses it
  // as a partner.
  Pcb* task(uint32_t pid, bool on_main_chain = true, uint8_t state = 2) {
    auto* p = reinterpret_cast<Pcb*>(region_get(a_, kPcbLength, kTypeTaskPcb));
    // The clear starts behind the 8-byte header, which keeps the type and length from region_get;
    // the link lies inside that header and is cleared on its own.
    std::memset(reinterpret_cast<uint8_t*>(p) + 8, 0, kPcbLength - 8);
    p->header.link.clear();
    p->state = state;
    p->pid.set(pid);
    p->start_time.set(start_time_low32(pid));
    // Pushed at the front because system_check stops at a block without a successor and does not
    // count it: the chain's last block must stay the one that was there before.
    if (on_main_chain) chain_push_front<4>(a_->task_chain, p);
    return p;
  }
  // A terminal side's block as its connect leaves it, owned by `pid`.
  Pcb* terminal(uint32_t pid) {
    auto* p = reinterpret_cast<Pcb*>(region_get(a_, kPcbLength, kTypeTerminalPcb));
    std::memset(reinterpret_cast<uint8_t*>(p) + 8, 0, kPcbLength - 8);
    p->header.link.clear();
    p->pid.set(pid);
    p->start_time.set(start_time_low32(pid));
    chain_push_front<4>(a_->terminal_table->header.link, &p->header);
    return p;
  }
  bool in_table(const Pcb* p) {
    for (ElementHeader* e = a_->terminal_table->header.link.get(); e; e = e->link.get()) {
      if (e == &p->header) return true;
    }
    return false;
  }
  // Makes an element that is on no chain yet. The 44 bytes cleared are the 52 asked for less the
  // 8-byte header.
  ElementHeader* element(uint8_t type, const char* tran, uint8_t kind = 0) {
    auto* e = region_get(a_, 52, type);
    std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, 44);
    e->link.clear();
    std::memcpy(area::element_transaction(e), tran, 4);
    area::element_kind(e) = kind;
    return e;
  }
  // Mirrors the element the relay program builds: ready type, process id little-endian at 0x1c,
  // placed at the head. schedule_pass takes a ready element as a process death without looking at
  // a due time.
  ElementHeader* death(const char* tran, uint32_t pid) {
    ElementHeader* e = element(kTypeScheduleReady, tran, 0x20);
    store_le32(reinterpret_cast<uint8_t*>(e) + 0x1c, pid);
    chain_push_front<4>(a_->schedule_chain, e);
    return e;
  }
  size_t count(const Ptr32<ElementHeader>& head) {
    size_t n = 0;
    for (ElementHeader* e = head.get(); e; e = e->link.get()) ++n;
    return n;
  }

  // Members are built in this order and destroyed in reverse: the directory and the clock exist
  // before the region fixture and outlast it, and the loop goes before the area it points into.
  ScopedTempDir dir_;
  area::TestClock clock_;
  RegionFixture fixture_;
  RegionArea* a_ = nullptr;
  uint32_t today_ = 0;
  std::unique_ptr<GlobalLoop> loop_;
  std::vector<uint32_t> calls_, waits_;
  std::vector<int> messages_;
  int32_t daemon_rc_ = 0;
  // The test's own pid: a block carrying it belongs to a process that is certainly running.
  const uint32_t self_ = static_cast<uint32_t>(getpid());
};

TEST_F(LoopTest, TerminalsWhoseProcessEndedAreRetiredEveryCheckInterval) {
  const uint32_t free_before = free_region_bytes(a_);
  Pcb* live = terminal(self_);
  terminal(dead_pid());
  ASSERT_TRUE(loop_->cycle());
  EXPECT_TRUE(in_table(live));
  EXPECT_EQ(count(a_->terminal_table->header.link), 1u);
  Pcb* later = terminal(dead_pid());
  // The first cycle swept at 12:00:00 and set the next sweep to 12:00:10; the clock has not moved,
  // so this one returns early.
  ASSERT_TRUE(loop_->cycle());  // within the interval: not looked at yet
  EXPECT_TRUE(in_table(later));
  // Exactly the sweep time: only an earlier time is turned away, so the boundary second already
  // sweeps.
  clock_.set_local(2026, 6, 15, 12, 0, 10);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_FALSE(in_table(later));
  EXPECT_TRUE(in_table(live));
  // The live block is given back by hand, so the byte count equals the starting one only if both
  // retirements released all they held.
  region_release_from_chain<4>(a_, a_->terminal_table->header.link, &live->header);
  EXPECT_EQ(free_region_bytes(a_), free_before);
}

TEST_F(LoopTest, TimedElementsAreNormalisedAndHandedOver) {
  clock_.set_local(2026, 6, 15, 0, 0, 1);
  ElementHeader* later = element(kTypeScheduleTimed, "LATE");
  // A day below 15 marks a time not yet normalised: 90000 s is one day of 86400 and 3600 s, so it
  // becomes 01:00 tomorrow.
  area::set_due_time(later, RegionTime{0, 90000});
  chain_push_front<4>(a_->schedule_chain, later);
  ASSERT_TRUE(loop_->cycle());
  RegionTime due = area::due_time(later);
  EXPECT_EQ(due.day, today_ + 1);
  EXPECT_EQ(due.seconds, 3600u);
  // The wait reaches only to midnight, 86400 - 1 = 86399 s, although the element is due an hour
  // later; the next cycle works out the rest.
  EXPECT_EQ(waits_.back(), (86400u - 1) * 1000);  // due on another day

  clock_.set_local(2026, 6, 15, 12, 0, 0);
  ElementHeader* recent = element(kTypeScheduleTimed, "RCNT");
  area::set_due_time(recent, RegionTime{0, 7 * 3600});  // 5 h ago
  chain_push_front<4>(a_->schedule_chain, recent);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(a_->general_queue.get(), recent);  // no task process: queued for the next one
  EXPECT_EQ(recent->type, kTypeScheduleReady);
  EXPECT_EQ(a_->schedule_chain.get(), later);
}

TEST_F(LoopTest, NothingDueWakesEveryTwentySeconds) {
  ASSERT_TRUE(loop_->cycle());
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(waits_, (std::vector<uint32_t>{20000, 20000}));
}

TEST_F(LoopTest, DeathOfAnUnknownPidChangesNothing) {
  task(self_);
  a_->task_processes.set(1);
  ASSERT_TRUE(loop_->cycle());
  // Measured after a first cycle has settled the live count at 1, so any difference would come
  // from the death element, which process_death must release.
  const uint32_t free_before = free_region_bytes(a_);
  death("_SVR", dead_pid());
  ASSERT_TRUE(loop_->cycle());
  EXPECT_FALSE(a_->schedule_chain);
  EXPECT_FALSE(a_->dead_chain);
  EXPECT_EQ(free_region_bytes(a_), free_before);
  EXPECT_EQ(loop_->live_count(), 1);
}

TEST_F(LoopTest, DeathOfALiveProcessIsIgnored) {
  Pcb* t = task(self_);
  a_->task_processes.set(1);
  death("_SVR", self_);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(a_->task_chain.get(), t);
  EXPECT_FALSE(a_->dead_chain);
}

TEST_F(LoopTest, BoundTaskDeathFoundOnTheSecondChain) {
  const uint32_t pid = dead_pid();
  Pcb* bound = task(pid, false);
  chain_push_front<4>(a_->bound_chain, bound);
  death("_SVR", pid);  // the daemon only ever relays "S"
  // The dead-chain step comes before the schedule pass in a cycle, so a death found here is only
  // moved to the dead chain. The short wait of 1 s brings the next cycle, which retires the block.
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(a_->dead_chain.get(), &bound->header);
  EXPECT_FALSE(a_->bound_chain);
  EXPECT_EQ(waits_.back(), 1000u);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_FALSE(a_->dead_chain);  // retired
}

TEST_F(LoopTest, TaskDeathBeforeTheRegionRunsEndsIt) {
  a_->region_state = kStateNotStarted;
  const uint32_t pid = dead_pid();
  task(pid);
  a_->task_processes.set(1);
  death("_SVR", pid);
  EXPECT_TRUE(loop_->cycle());
  EXPECT_NE(a_->region_state, kStateEnded);
  // The first cycle left the dead mark in the live count; this one sees it before the region runs,
  // sets the ended state, and end_test then stops the loop.
  EXPECT_FALSE(loop_->cycle());  // the second cycle ends the region
  EXPECT_EQ(a_->region_state, kStateEnded);
  EXPECT_EQ(waits_, (std::vector<uint32_t>{1000, 1000}));
}

TEST_F(LoopTest, MissingTaskAskedForAtMostEveryTenSeconds) {
  task(self_);
  task(self_);
  a_->task_processes.set(3);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(calls_, (std::vector<uint32_t>{1}));
  // The next check is 10 s away, which is sooner than the idle 20 s.
  EXPECT_EQ(waits_.back(), 10000u);
  clock_.advance(5);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(calls_.size(), 1u);
  clock_.advance(5);
  daemon_rc_ = -1;  // refused
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(messages_, (std::vector<int>{4}));
  // A refusal lowers the expected number from 3 to 2, which equals the two counted blocks, so even
  // 30 s later no check is due.
  EXPECT_EQ(a_->task_processes.get(), 2);
  clock_.advance(30);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(calls_.size(), 2u);
}

// The expected number goes back to the old count while the process asked for starts: the
// next check counts again and stops the surplus one.
TEST_F(LoopTest, AnExpectedNumberLoweredWhileAProcessStartsIsCheckedAgain) {
  task(self_);
  task(self_);
  a_->task_processes.set(3);
  ASSERT_TRUE(loop_->cycle());
  ASSERT_EQ(calls_, (std::vector<uint32_t>{1}));
  Pcb* third = task(self_);
  // Had the live count stayed at 2, this would match it and skip the check; the unsettled mark
  // differs from it and forces a recount, which finds 3.
  a_->task_processes.set(2);
  clock_.advance(10);
  ASSERT_TRUE(loop_->cycle());
  size_t stops = 0;
  for (Pcb* t = a_->task_chain.get(); t != nullptr; t = chain_next<4>(t)) {
    for (ElementHeader* e = t->elements.get(); e; e = e->link.get()) stops += area::element_kind(e) == 0xFF;
  }
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(loop_->live_count(), 3);
  EXPECT_NE(third, nullptr);
}

TEST_F(LoopTest, CheckAcrossMidnight) {
  // The next check is 86395 + 10 = 86405 s, carried over to second 5 of the next day; the
  // comparison must include the day, or 00:00:04 would look wrong against it.
  clock_.set_local(2026, 6, 15, 23, 59, 55);
  task(self_);
  a_->task_processes.set(2);
  ASSERT_TRUE(loop_->cycle());
  ASSERT_EQ(calls_.size(), 1u);
  clock_.advance(9);  // 00:00:04
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(calls_.size(), 1u);
  clock_.advance(1);  // 00:00:05
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(LoopTest, SurplusTaskGetsOneStopElement) {
  Pcb* t1 = task(self_);
  Pcb* t2 = task(self_);
  // Two blocks counted against one expected: a check queues a single stop element however large
  // the surplus. Which task receives it is left open, so both queues are searched.
  a_->task_processes.set(1);
  ASSERT_TRUE(loop_->cycle());
  size_t stops = 0;
  for (Pcb* t : {t1, t2}) {
    for (ElementHeader* e = t->elements.get(); e; e = e->link.get()) {
      EXPECT_EQ(area::element_kind(e), 0xFF);
      ++stops;
    }
  }
  EXPECT_EQ(stops, 1u);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(LoopTest, DeadTaskNoticeGoesBehindThePartnersWork) {
  // State 1 still qualifies for the notice, which goes to partners in states up to 2.
  Pcb* partner = task(self_, false, 1);
  ElementHeader* queued = element(kTypeHandOver, "WORK");
  chain_append<4>(partner->elements, queued);
  Pcb* dead = task(dead_pid(), false);
  dead->partner.set(partner);
  chain_append<4>(a_->dead_chain, &dead->header);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_FALSE(a_->dead_chain);
  ASSERT_EQ(partner->elements.get(), queued);
  ElementHeader* notice = queued->link.get();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->type, kTypeHandOver);
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(notice) + 8, kAbendNotice, sizeof kAbendNotice), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(notice) + 8 + 25, 9), "ZJKC0006E");
  // Header 8 and notice 86 end at 94; the rest of the 96 bytes asked for must be blanks, not
  // leftovers of earlier storage use.
  for (uint32_t i = 8 + sizeof kAbendNotice; i < notice->length.get(); ++i) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(notice)[i], ' ') << i;
  }
}

TEST_F(LoopTest, NoNoticeForTheRegionGlobalBlock) {
  Pcb* dead = task(dead_pid(), false);
  dead->partner.set(a_->region_global.get());
  chain_append<4>(a_->dead_chain, &dead->header);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_FALSE(a_->region_global->elements);
  EXPECT_FALSE(a_->dead_chain);
}

TEST_F(LoopTest, StartHeldByADeadTaskGoesToAnother) {
  Pcb* other = task(self_);
  // One live block for one expected process: the cycle's own check finds no surplus and adds no
  // stop element that would blur the count below.
  a_->task_processes.set(1);
  Pcb* dead = task(dead_pid(), false);
  ElementHeader* start = element(kTypeScheduleReady, "STRT", 0);
  chain_append<4>(dead->elements, start);
  ElementHeader* stop = element(kTypeScheduleReady, "    ", 0xFF);
  chain_append<4>(dead->elements, stop);
  chain_append<4>(a_->dead_chain, &dead->header);
  ASSERT_TRUE(loop_->cycle());
  EXPECT_EQ(other->elements.get(), start);
  EXPECT_EQ(count(other->elements), 1u);  // the stop is not passed on
}

// The real wait: a post from another process ends it at once, a stop request within a slice.
TEST_F(LoopTest, APostEndsTheWaitAtOnce) {
  LoopHooks hooks;
  bool stop = false;
  hooks.stop_requested = [&stop] { return stop; };
  // A separate loop without a wait hook, so that wait() really blocks on the region-global block's
  // semaphore.
  GlobalLoop loop(a_, fixture_.anchor(), hooks);
  LE32* sem = &a_->region_global->wait_sem;
  pid_t poster = fork_child([sem] {
    // Gives the parent time to set the semaphore and start waiting; a clear that came before the
    // set would be lost.
    usleep(300 * 1000);
    ram_sem_clear(sem);
    return 0;
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.cycle());  // would wait 20 s
  // An unanswered wait lasts the idle 20 s, so 15 s tells a wait ended by the post from one that
  // ran out, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(wait_child(poster, 10000), 0);
}

// While units are in doubt, CVRS is started at the first running cycle and every 30 s; a unit
// unresolved for 10 minutes is shown with CS3010 every 10 minutes.
TEST_F(LoopTest, UnitsInDoubtStartTheResolverAndAreShownAfterTenMinutes) {
  std::vector<rfh::InDoubtUnit> units;
  int64_t now = 1'000'000;
  std::vector<std::string> shown;
  LoopHooks hooks;
  hooks.wait = [](uint32_t) { return 0u; };
  hooks.in_doubt = [&] { return units; };
  // The resolver's cadence follows this clock, apart from the region's time of day, so moving it
  // triggers no sweep or system check.
  hooks.wall_clock = [&] { return now; };
  hooks.console = [&](const char* letters, int number, const std::vector<std::string>& inserts) {
    shown.push_back(std::string(letters) + std::to_string(number) + " " + inserts.at(0) + " " +
                    inserts.at(1));
  };
  GlobalLoop loop(a_, fixture_.anchor(), hooks);
  // No task process exists to take the starts, so they pile up on the general queue and the count
  // is the total started so far.
  auto resolvers = [this] {
    size_t n = 0;
    for (ElementHeader* e = a_->general_queue.get(); e; e = e->link.get()) {
      if (std::memcmp(area::element_transaction(e), "CVRS", 4) == 0) ++n;
    }
    return n;
  };
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(resolvers(), 0u);  // nothing in doubt

  rfh::InDoubtUnit u{};
  // The 16 bytes are an 8-character name and an 8-byte number, high byte first; the message shows
  // them as the trimmed name, a dot and 16 hex digits.
  std::memcpy(u.id, "RA01    \0\0\0\0\0\0\x01\x2a", 16);
  std::memcpy(u.partner, "RB01    ", 8);
  u.since = now - 5;
  units.push_back(u);
  now += 30;
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(resolvers(), 1u);
  now += 10;
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(resolvers(), 1u);  // not before 30 s
  now += 20;
  // 30 s after the start at 1,000,030, so the second one is due. The unit is 65 s old, well short
  // of being shown.
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(resolvers(), 2u);
  EXPECT_TRUE(shown.empty());

  now = u.since + 600;
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(shown, std::vector<std::string>{"CS3010 RA01.000000000000012A RB01"});
  // Repeats count from the last showing, not from the unit's age: 300 s after it nothing appears,
  // 600 s after it the unit is shown again.
  now += 300;
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(shown.size(), 1u);
  now += 300;
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(shown.size(), 2u);

  units.clear();
  now += 30;
  // Taken afresh because the later cycles above may have queued further starts; only growth after
  // the units are gone would be wrong.
  const size_t before = resolvers();
  ASSERT_TRUE(loop.cycle());
  EXPECT_EQ(resolvers(), before);
}

// The first running cycle starts the resolver when something is in doubt.
TEST_F(LoopTest, TheResolverStartsWithTheRegion) {
  LoopHooks hooks;
  hooks.wait = [](uint32_t) { return 0u; };
  // One zero-filled unit is enough: the start depends on something being in doubt, not on what the
  // unit says.
  hooks.in_doubt = [] { return std::vector<rfh::InDoubtUnit>(1); };
  GlobalLoop loop(a_, fixture_.anchor(), hooks);
  ASSERT_TRUE(loop.cycle());
  ElementHeader* e = a_->general_queue.get();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(area::element_transaction(e), 4), "CVRS");
}

}  // namespace
}  // namespace qrv::gglbl
