/*
 * Exercises the global lock on a shared memory page, so that threads and forked processes contend
 * for one and the same mutex. The fixture builds a free lock for each test; child processes then
 * hold it, die with it or test it, keeping step with the parent through a pair of pipes and
 * reporting by exit status. The first tests cover status codes, nesting, takeover, timeouts and
 * exit processing. The last group puts threads to sleep on words of the same page and checks when
 * a wake issued under the lock reaches them, which needs the sleeper to be asleep before the word
 * is cleared.
 */
#include "platform/lock/global_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <cstring>
#include <functional>
#include <thread>

namespace qrv {
namespace {

// A page of shared memory laid out like the start of a region shared area: the lock
// structure at +0x92, its mutex cell at +0x08.
class GlobalLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MAP_SHARED keeps the page common to parent and forked children; a private mapping would give
    // each its own lock. The page is aligned, so the structure at 0x92 (146 = 18 * 8 + 2) is 2
    // modulo 8 as the lock requires.
    page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page_, MAP_FAILED);
    sem_ = static_cast<unsigned char*>(page_) + kAreaGlobalLockOffset;
    ASSERT_EQ(global_lock_init(sem_), kSemOk);
  }
  void TearDown() override { munmap(page_, 4096); }

  FsSemState state() const { return fs_ram_sem_state(sem_); }

  void* page_ = nullptr;
  void* sem_ = nullptr;
};

// A forked child that runs `body` and ends with _exit. It reports through a pipe ("ready"
// bytes) and waits for the parent's go-ahead on another.
class Child {
 public:
  // In the child the body runs inside this constructor and its result becomes the exit status.
  // _exit keeps the child from returning into the test and from running the parent's exit
  // handlers.
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(up_) != 0 || pipe(down_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Each side closes the ends it does not use. Otherwise a process would hold a write end of
      // the pipe it reads, and its read would not end when the other side is gone.
      close(up_[0]);
      close(down_[1]);
      _exit(body(*this));
    }
    close(up_[1]);
    close(down_[0]);
  }
  ~Child() {
    close(up_[0]);
    close(down_[1]);
    // Skipped once wait_status has collected the child, because its pid may by then belong to
    // another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // In the child.
  void tell_parent() { (void)!write(up_[1], "r", 1); }
  // Returns on the go-ahead byte, and also at end of file when the parent has closed its end.
  void wait_parent() {
    char c;
    (void)!read(down_[0], &c, 1);
  }
  // In the parent.
  bool wait_ready() {
    pollfd p{up_[0], POLLIN, 0};
    char c;
    // A child that ends without reporting makes poll succeed too, but read then returns 0, so the
    // answer is false without waiting out the 10 seconds.
    return poll(&p, 1, 10000) == 1 && read(up_[0], &c, 1) == 1;
  }
  void go() { (void)!write(down_[1], "g", 1); }
  void kill(int sig) { ::kill(pid_, sig); }
  // Polls 1000 times at 10 ms, so a hung child costs about 10 seconds rather than blocking the
  // run. The -1 then returned counts neither as exited nor as signalled, so the callers' checks
  // fail.
  int wait_status() {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  int up_[2];
  int down_[2];
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(GlobalLockTest, InitLeavesAFreeLockOfSize14) {
  FsSemState s = state();
  EXPECT_EQ(s.size, 14);
  EXPECT_EQ(s.owner, 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.takeover, 0);
  EXPECT_EQ(s.dead_pid, 0);
}

TEST_F(GlobalLockTest, RefusalsChangeNothing) {
  auto* bytes = static_cast<unsigned char*>(sem_);
  // Offsets 2 and 1 make the address 4 and 3 modulo 8, which is misplaced. Offset 8 below keeps it
  // at 2 modulo 8; there the refusal comes from the size field, which reads the zero takeover flag
  // instead of 14.
  EXPECT_EQ(global_lock_init(bytes + 2), kSemInvalidParameter);
  EXPECT_EQ(fs_ram_sem_request(nullptr, 0), kSemInvalidParameter);
  EXPECT_EQ(fs_ram_sem_request(bytes + 1, 0), kSemInvalidParameter);
  EXPECT_EQ(fs_ram_sem_request(sem_, -2), kSemInvalidParameter);
  EXPECT_EQ(fs_ram_sem_clear(bytes + 8), kSemInvalidParameter);
  EXPECT_EQ(state().owner, 0);

  bytes[0] = 13;  // size field no longer 14
  EXPECT_EQ(fs_ram_sem_request(sem_, -1), kSemInvalidParameter);
  EXPECT_EQ(fs_ram_sem_clear(sem_), kSemInvalidParameter);
  EXPECT_EQ(state().owner, 0);
  EXPECT_EQ(state().count, 0);
}

TEST_F(GlobalLockTest, NestedCountsAreMirrored) {
  for (uint16_t n = 1; n <= 3; ++n) {
    // The first request takes the mutex; the second and third find the caller as holder and merely
    // raise the count in the structure. The clears undo this in reverse, and the last one unlocks
    // the mutex.
    ASSERT_EQ(fs_ram_sem_request(sem_, -1), kSemOk);
    EXPECT_EQ(state().owner, getpid());
    EXPECT_EQ(state().count, n);
  }
  for (uint16_t n = 3; n >= 1; --n) {
    ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
    EXPECT_EQ(state().count, n - 1);
  }
  EXPECT_EQ(state().owner, 0);
  EXPECT_EQ(fs_ram_sem_clear(sem_), kSemNotOwner);
  // Little-endian at the documented offsets.
  ASSERT_EQ(fs_ram_sem_request(sem_, 0), kSemOk);
  ASSERT_EQ(fs_ram_sem_request(sem_, 0), kSemOk);
  auto* b = static_cast<unsigned char*>(sem_);
  uint32_t pid = static_cast<uint32_t>(getpid());
  EXPECT_EQ(b[0], 14);
  EXPECT_EQ(b[1], 0);
  // The top byte is widened to unsigned first, as shifting it by 24 as an int could reach the sign
  // bit.
  EXPECT_EQ(b[2] | b[3] << 8 | b[4] << 16 | uint32_t{b[5]} << 24, pid);
  EXPECT_EQ(b[6] | b[7] << 8, 2);
}

TEST_F(GlobalLockTest, CountStopsAt65535) {
  for (uint32_t n = 0; n < kFsSemMaxCount; ++n) ASSERT_EQ(fs_ram_sem_request(sem_, 0), kSemOk);
  // The refused request must leave the count at 65535. Were it to wrap to 0, the clears below
  // would no longer match the requests.
  EXPECT_EQ(fs_ram_sem_request(sem_, -1), kSemTooManyRequests);
  EXPECT_EQ(state().count, kFsSemMaxCount);
  for (uint32_t n = 0; n < kFsSemMaxCount; ++n) ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
  EXPECT_EQ(state().owner, 0);
}

// A holder dies with the lock; the next requester gets it as a takeover. Each case runs two
// dying holders in a row before the test process takes the lock.
struct DeathCase {
  const char* name;
  bool killed;  // SIGKILL while holding, else _exit while holding
};
// Lets the test framework print a case by its name instead of as raw bytes.
void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class GlobalLockDeathTest : public GlobalLockTest,
                            public ::testing::WithParamInterface<DeathCase> {};

TEST_P(GlobalLockDeathTest, NextRequestTakesOver) {
  // The child sees the value this had at its fork. In round 0 it expects an ordinary lock; in
  // round 1 it expects a takeover naming the holder of round 0.
  pid_t previous = 0;
  for (int round = 0; round < 2; ++round) {
    bool killed = GetParam().killed;
    Child holder([&](Child& self) {
      if (fs_ram_sem_request(sem_, 10000) != kSemOk) return 1;
      if (fs_ram_sem_request(sem_, 0) != kSemOk) return 2;  // dies at nesting 2
      FsSemState s = fs_ram_sem_state(sem_);
      bool takeover_ok = round == 0 ? s.takeover == 0 : (s.takeover == 1 && s.dead_pid == previous);
      if (!takeover_ok) return 3;
      self.tell_parent();
      // The child to be killed blocks here and is never told to go on, so SIGKILL finds it still
      // holding. The other kind returns at once and exits with the lock held.
      if (killed) self.wait_parent();
      return 0;
    });
    ASSERT_TRUE(holder.wait_ready());
    if (killed) holder.kill(SIGKILL);
    int status = holder.wait_status();
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    previous = holder.pid();
  }
  ASSERT_EQ(fs_ram_sem_request(sem_, 1000), kSemOk);
  FsSemState s = state();
  EXPECT_EQ(s.owner, getpid());
  // The dead holder had nested to 2, but a takeover starts afresh at 1, so a single clear frees
  // the lock.
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.takeover, 1);
  EXPECT_EQ(s.dead_pid, previous);
  // This unlock works out only because the takeover marked the mutex consistent. Without that, the
  // mutex would become unrecoverable here and the next request would answer kSemInvalidParameter.
  ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
  // The lock is sound again: the next request is an ordinary one.
  ASSERT_EQ(fs_ram_sem_request(sem_, 0), kSemOk);
  EXPECT_EQ(state().takeover, 0);
  EXPECT_EQ(state().dead_pid, 0);
  ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
}

INSTANTIATE_TEST_SUITE_P(Holders, GlobalLockDeathTest,
                         ::testing::Values(DeathCase{"Exits", false}, DeathCase{"Killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another process holds the lock until told to let go.
class GlobalLockHeldTest : public GlobalLockTest {
 protected:
  void SetUp() override {
    GlobalLockTest::SetUp();
    // The child takes the lock twice, so tests can tell its count of 2 from a hold of their own.
    // Waiting for its report ensures that the lock is held before a test body starts.
    holder_ = std::make_unique<Child>([this](Child& self) {
      if (fs_ram_sem_request(sem_, -1) != kSemOk) return 1;
      if (fs_ram_sem_request(sem_, -1) != kSemOk) return 1;
      self.tell_parent();
      self.wait_parent();
      fs_ram_sem_clear(sem_);
      fs_ram_sem_clear(sem_);
      return 0;
    });
    ASSERT_TRUE(holder_->wait_ready());
  }
  void TearDown() override {
    // The holder is null when a test has already collected it. Otherwise it must let go and exit
    // before the page is unmapped.
    if (holder_ != nullptr) {
      holder_->go();
      int status = holder_->wait_status();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      holder_.reset();
    }
    GlobalLockTest::TearDown();
  }
  std::unique_ptr<Child> holder_;
};

TEST_F(GlobalLockHeldTest, TimeoutsAgainstAHolder) {
  // A timeout of 0 tries the mutex once. The 200 ms request below waits against the monotonic
  // clock, so it must not come back early, and neither may disturb the owner and count of the
  // holder.
  EXPECT_EQ(fs_ram_sem_request(sem_, 0), kSemTimeout);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fs_ram_sem_request(sem_, 200), kSemTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(state().owner, holder_->pid());
  EXPECT_EQ(state().count, 2);
}

TEST_F(GlobalLockHeldTest, ClearByNonOwnerIsRefused) {
  // The holder was forked from this very thread and so has the same thread pointer. It is the pid
  // in the structure that tells the two apart.
  EXPECT_EQ(fs_ram_sem_clear(sem_), kSemNotOwner);
  EXPECT_EQ(state().owner, holder_->pid());
  EXPECT_EQ(state().count, 2);
  EXPECT_EQ(fs_ram_sem_request(sem_, 0), kSemTimeout);
}

TEST_F(GlobalLockHeldTest, WaiterGetsTheLockWhenReleased) {
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder_->go();
  });
  // The child clears twice and the mutex is unlocked at the second clear, so this wait ends there.
  // As the holder let go in good order, no takeover is recorded.
  EXPECT_EQ(fs_ram_sem_request(sem_, 10000), kSemOk);
  releaser.join();
  EXPECT_EQ(state().owner, getpid());
  EXPECT_EQ(state().takeover, 0);
  EXPECT_EQ(fs_ram_sem_clear(sem_), kSemOk);
  int status = holder_->wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Leaves nothing for TearDown to release or wait for a second time.
  holder_.reset();
}

// A forked child runs on a copy of the parent's thread, yet does not hold the parent's lock.
TEST_F(GlobalLockTest, ForkedChildOfTheHolderIsNoOwner) {
  ASSERT_EQ(fs_ram_sem_request(sem_, -1), kSemOk);
  Child child([this](Child&) {
    // The copied thread has the holder's thread pointer, but the fork handler has refreshed the
    // cached pid, so it no longer matches the owner. The request then tries the mutex and finds it
    // busy.
    if (fs_ram_sem_clear(sem_) != kSemNotOwner) return 1;
    if (fs_ram_sem_request(sem_, 0) != kSemTimeout) return 2;
    return fs_ram_sem_state(sem_).count == 1 ? 0 : 3;
  });
  int status = child.wait_status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(state().owner, getpid());
  EXPECT_EQ(fs_ram_sem_clear(sem_), kSemOk);
}

// A thread that ends holding the lock; the next thread (which may well get the same thread
// pointer) takes it over instead of nesting.
TEST_F(GlobalLockTest, ThreadEndingWithTheLockLeavesATakeover) {
  // Repeated to give the new thread a good chance of getting the ended one's thread pointer. The
  // lock is free again after each round, because the second thread clears it.
  for (int round = 0; round < 3; ++round) {
    std::thread([this] { ASSERT_EQ(fs_ram_sem_request(sem_, -1), kSemOk); }).join();
    uint16_t rc = 99;
    FsSemState s;
    std::thread([&] {
      rc = fs_ram_sem_request(sem_, 0);
      s = fs_ram_sem_state(sem_);
      if (rc == kSemOk) fs_ram_sem_clear(sem_);
    }).join();
    ASSERT_EQ(rc, kSemOk);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.takeover, 1);
    // The structure records processes, not threads, so the dead holder is reported under this
    // process's own pid.
    EXPECT_EQ(s.dead_pid, getpid());
  }
  EXPECT_EQ(state().owner, 0);
}

TEST_F(GlobalLockTest, AnotherThreadNeitherNestsNorClears) {
  ASSERT_EQ(fs_ram_sem_request(sem_, -1), kSemOk);
  uint16_t request_rc = 0, clear_rc = 0;
  std::thread other([&] {
    // Both threads share the pid, so here the thread pointer makes the difference. The request
    // goes to the mutex instead of raising the count.
    request_rc = fs_ram_sem_request(sem_, 0);
    clear_rc = fs_ram_sem_clear(sem_);
  });
  other.join();
  EXPECT_EQ(request_rc, kSemTimeout);
  EXPECT_EQ(clear_rc, kSemNotOwner);
  EXPECT_EQ(state().count, 1);
  EXPECT_EQ(fs_ram_sem_clear(sem_), kSemOk);
}

// In exit processing a request by the owner plus one clear release the lock whatever the
// nesting; a lock another process holds stays as it is.
TEST_F(GlobalLockTest, ExitProcessingReleasesTheOwnersLockCompletely) {
  // Done in a child because exit processing cannot be switched off again and would change nested
  // requests in the later tests of this process.
  Child dying([this](Child&) {
    for (int i = 0; i < 3; ++i)
      if (fs_ram_sem_request(sem_, -1) != kSemOk) return 1;
    global_lock_begin_exit_processing();
    // The count drops from 3 to 1 instead of rising to 4, so the one clear that follows unlocks
    // the mutex.
    if (fs_ram_sem_request(sem_, 0) != kSemOk) return 2;
    if (fs_ram_sem_state(sem_).count != 1) return 3;
    if (fs_ram_sem_clear(sem_) != kSemOk) return 4;
    return fs_ram_sem_state(sem_).owner == 0 ? 0 : 5;
  });
  int status = dying.wait_status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(fs_ram_sem_request(sem_, 0), kSemOk);
  // An ordinary lock shows that the child released it; had it died holding it, this request would
  // be a takeover.
  EXPECT_EQ(state().takeover, 0);

  Child other([this](Child&) {
    global_lock_begin_exit_processing();
    // The test process holds the lock now. Exit processing changes nested requests by the owner
    // alone, so this one is refused as usual.
    if (fs_ram_sem_request(sem_, 0) != kSemTimeout) return 1;
    return fs_ram_sem_clear(sem_) == kSemNotOwner ? 0 : 2;
  });
  status = other.wait_status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(state().owner, getpid());
  EXPECT_EQ(state().count, 1);
  EXPECT_EQ(fs_ram_sem_clear(sem_), kSemOk);
}

class CountingLock final : public GlobalLockService {
 public:
  uint16_t init(void*) override { return kSemOk; }
  // A wait without limit on a free lock would answer kSemOk, so a kSemTimeout proves that the call
  // came here.
  uint16_t request(void*, int32_t) override { ++requests; return kSemTimeout; }
  uint16_t clear(void*) override { return kSemOk; }
  FsSemState state(const void*) override { return {}; }
  int requests = 0;
};

TEST_F(GlobalLockTest, ASubstituteServiceIsUsedUntilRemoved) {
  CountingLock fake;
  GlobalLockService* before = set_global_lock_service(&fake);
  EXPECT_EQ(global_lock_service().request(sem_, -1), kSemTimeout);
  EXPECT_EQ(fake.requests, 1);
  // The substitute lives on this test's stack and must be uninstalled before the test returns.
  EXPECT_EQ(set_global_lock_service(nullptr), &fake);
  EXPECT_EQ(&global_lock_service(), before);
  EXPECT_EQ(global_lock_service().request(sem_, 0), kSemOk);
  EXPECT_EQ(global_lock_service().clear(sem_), kSemOk);
}

// --- Wakes held while the lock is held ------------------------------------------------------

// A thread sleeping on `word` (in the shared page) with a bare futex wait, no time limit: it
// wakes only when someone issues the wake, never by re-testing the word.
class BareWaiter {
 public:
  // The word must be 1 beforehand: the futex call sleeps only while it reads 1, and the loop ends
  // at 0. FUTEX_WAIT is used in its shared form, as the wake may come from another process.
  explicit BareWaiter(uint32_t* word) : word_(word) {
    thread_ = std::thread([this] {
      tid_.store(static_cast<int>(gettid()));
      while (__atomic_load_n(word_, __ATOMIC_ACQUIRE) != 0)
        syscall(SYS_futex, word_, FUTEX_WAIT, 1, nullptr, nullptr, 0);
      done_.store(true);
    });
  }
  ~BareWaiter() {
    if (!done_.load()) {
      // Frees a thread nobody woke, so that the join cannot hang. The word goes to 0 before the
      // wake; in the other order the thread could find it still 1 and sleep again.
      __atomic_store_n(word_, 0, __ATOMIC_RELEASE);
      syscall(SYS_futex, word_, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
    thread_.join();
  }
  // Once the thread sleeps in its wait.
  bool asleep() {
    return wait_for([this] {
      const int tid = tid_.load();
      if (tid == 0) return false;
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The thread name stands in parentheses and may itself contain blanks or ")", so the last
      // one is sought. In "12 (a b) S" it is at 7 and the state letter at 9; S means sleeping.
      const size_t paren = text.rfind(')');
      return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
    });
  }
  bool woken() { return wait_for([this] { return done_.load(); }); }

 private:
  // Tests the condition every millisecond for up to 10 seconds, so a lost wake shows as false
  // instead of a hang.
  static bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  uint32_t* word_;
  std::atomic<int> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(GlobalLockTest, ASemaphoreClearedUnderTheLockIsWokenAtTheRelease) {
  // Element 512 is byte 2048 of the page, well clear of the lock at its start.
  uint32_t* word = static_cast<uint32_t*>(page_) + 512;
  *word = 1;
  BareWaiter waiter(word);
  ASSERT_TRUE(waiter.asleep());
  ASSERT_EQ(fs_ram_sem_request(sem_, kSemWaitForever), kSemOk);
  EXPECT_EQ(ram_sem_clear(word), kSemOk);
  EXPECT_EQ(*word, 0u);  // the word at once
  // The release unlocks the mutex and then gives out the held wakes. The sleeper cannot notice the
  // zero by itself, so waking proves that the wake was issued.
  ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
  EXPECT_TRUE(waiter.woken());
}

TEST_F(GlobalLockTest, AHolderThatWaitsOrSleepsGivesTheWakesItHeldFirst) {
  uint32_t* word = static_cast<uint32_t*>(page_) + 512;
  uint32_t* answer = static_cast<uint32_t*>(page_) + 528;
  for (bool sleep : {false, true}) {
    *word = 1;
    *answer = 1;
    // The waiter, once posted, posts back (not holding the lock: at once).
    std::thread partner;
    {
      BareWaiter waiter(word);
      ASSERT_TRUE(waiter.asleep());
      partner = std::thread([&] {
        // Closes a circle: the answer comes only after the sleeper has woken. If the holder kept
        // that wake while waiting for the answer, neither side could go on and the waits would run
        // out.
        if (waiter.woken()) ram_sem_clear(answer);
      });
      ASSERT_EQ(fs_ram_sem_request(sem_, kSemWaitForever), kSemOk);
      ram_sem_clear(word);
      if (sleep) {
        ram_give_held_wakes();  // as the sleep entries do
        EXPECT_TRUE(waiter.woken());
      } else {
        EXPECT_EQ(ram_sem_wait(answer, 10000), kSemOk);
      }
      ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
      // Joined inside the block, since the partner still uses the waiter that is destroyed at its
      // end.
      partner.join();
    }
  }
}

TEST_F(GlobalLockTest, WhileOneThreadHoldsWakesAnotherHoldingASecondLockWakesAtOnce) {
  // Byte 2048 + 146 = 2194 is again 2 modulo 8, with the mutex cell at 2056. The two words lie at
  // bytes 1600 and 1664, between the locks.
  void* second = static_cast<unsigned char*>(page_) + 2048 + kAreaGlobalLockOffset;
  ASSERT_EQ(global_lock_init(second), kSemOk);
  uint32_t* mine = static_cast<uint32_t*>(page_) + 400;
  uint32_t* theirs = static_cast<uint32_t*>(page_) + 416;
  *mine = 1;
  *theirs = 1;
  BareWaiter waits_mine(mine);
  BareWaiter waits_theirs(theirs);
  ASSERT_TRUE(waits_mine.asleep());
  ASSERT_TRUE(waits_theirs.asleep());
  ASSERT_EQ(fs_ram_sem_request(sem_, kSemWaitForever), kSemOk);
  std::thread other([&] {
    ASSERT_EQ(fs_ram_sem_request(second, kSemWaitForever), kSemOk);
    ram_sem_clear(theirs);
    EXPECT_TRUE(waits_theirs.woken());  // before its release: nothing held for it
    ASSERT_EQ(fs_ram_sem_clear(second), kSemOk);
  });
  // This thread still holds the first lock, so the other thread's wake cannot have come from its
  // release.
  other.join();
  ram_sem_clear(mine);
  ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
  EXPECT_TRUE(waits_mine.woken());
}

TEST_F(GlobalLockTest, AChildForkedByAHolderHoldsNoWakes) {
  uint32_t* word = static_cast<uint32_t*>(page_) + 512;
  *word = 1;
  BareWaiter waiter(word);
  ASSERT_TRUE(waiter.asleep());
  ASSERT_EQ(fs_ram_sem_request(sem_, kSemWaitForever), kSemOk);
  const pid_t child = fork();
  if (child == 0) {
    // The child inherits the memory of a holder but will not release the lock, and _exit gives out
    // nothing. A wake held back here would be lost.
    ram_sem_clear(word);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked before the parent's clear, so that its release cannot be what woke the sleeper.
  EXPECT_TRUE(waiter.woken());
  ASSERT_EQ(fs_ram_sem_clear(sem_), kSemOk);
}

}  // namespace
}  // namespace qrv
