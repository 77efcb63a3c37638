/*
 * Exercises the RAM semaphore functions on a fresh page of shared memory per test, so that forked
 * children and threads work on the same word as the test itself. Word 0 is the semaphore, and some
 * tests use the next words as counters that children update and the parent reads after reaping
 * them. Children report through their exit status. Timing checks test lower bounds only, because a
 * loaded machine may return late. The last test swaps the service object and puts the Linux one
 * back before its substitute goes out of scope.
 */
#include "platform/ramsem/ramsem.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qrv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A page of shared memory: word 0 the semaphore, the rest per test.
class RamSemTest : public ::testing::Test {
 protected:
  // MAP_SHARED keeps the page common to parent and children after fork; a private page would give
  // each child its own copy at its first write. Anonymous memory starts as zeros, so each test
  // begins with a clear semaphore.
  void SetUp() override {
    page_ = static_cast<uint32_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page_, MAP_FAILED);
  }
  void TearDown() override { munmap(page_, 4096); }
  uint32_t* sem() { return page_; }
  uint32_t* page_ = nullptr;
};

TEST_F(RamSemTest, SetAndClearStoreOneAndZero) {
  EXPECT_EQ(ram_sem_set(sem()), kSemOk);
  EXPECT_EQ(*sem(), 1u);
  EXPECT_EQ(ram_sem_clear(sem()), kSemOk);
  EXPECT_EQ(*sem(), 0u);
}

TEST_F(RamSemTest, BadWordOrTimeoutIsRefusedAndChangesNothing) {
  // Two bytes past an aligned address: not null, yet not a multiple of 4. It straddles words 0 and
  // 1, so both are filled with 7 to show a stray store into either.
  auto* odd = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(page_) + 2);
  page_[0] = 7;
  page_[1] = 7;
  EXPECT_EQ(ram_sem_set(nullptr), kSemInvalidParameter);
  EXPECT_EQ(ram_sem_set(odd), kSemInvalidParameter);
  EXPECT_EQ(ram_sem_clear(odd), kSemInvalidParameter);
  EXPECT_EQ(ram_sem_wait(odd, 0), kSemInvalidParameter);
  EXPECT_EQ(ram_sem_request(odd, -1), kSemInvalidParameter);
  // The word is valid here, so the refusal can come only from the timeout: -1 is the lowest
  // accepted value.
  EXPECT_EQ(ram_sem_wait(sem(), -2), kSemInvalidParameter);
  EXPECT_EQ(ram_sem_request(sem(), INT32_MIN), kSemInvalidParameter);
  EXPECT_EQ(page_[0], 7u);
  EXPECT_EQ(page_[1], 7u);
}

TEST_F(RamSemTest, WaitOnAClearWordReturnsAtOnce) {
  EXPECT_EQ(ram_sem_wait(sem(), 0), kSemOk);
  EXPECT_EQ(ram_sem_wait(sem(), -1), kSemOk);
}

TEST_F(RamSemTest, WaitOnASetWordTimesOut) {
  ram_sem_set(sem());
  EXPECT_EQ(ram_sem_wait(sem(), 0), kSemTimeout);
  auto start = Clock::now();
  EXPECT_EQ(ram_sem_wait(sem(), 100), kSemTimeout);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  EXPECT_EQ(*sem(), 1u);
}

TEST_F(RamSemTest, RequestTakesAClearWordAndTimesOutOnASetOne) {
  // With timeout 0 a request is a single attempt to change 0 to 1: this one succeeds, and the next
  // finds 1 and gives up at once.
  EXPECT_EQ(ram_sem_request(sem(), 0), kSemOk);
  EXPECT_EQ(*sem(), 1u);
  EXPECT_EQ(ram_sem_request(sem(), 0), kSemTimeout);
  auto start = Clock::now();
  EXPECT_EQ(ram_sem_request(sem(), 50), kSemTimeout);
  EXPECT_GE(Clock::now() - start, milliseconds(50));
  EXPECT_EQ(*sem(), 1u);
}

// Several processes request one word; each holds it alone.
TEST_F(RamSemTest, RequestExcludesOtherProcesses) {
  std::atomic_ref<uint32_t> inside(page_[1]);
  std::atomic_ref<uint32_t> clash(page_[2]);
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 300; ++i) {
        // The child leaves by _exit, so it neither returns into the test runner nor runs the
        // parent's exit handlers.
        if (ram_sem_request(sem(), 10000) != kSemOk) _exit(1);
        // fetch_add returns the count before the addition, so anything but 0 means another process
        // is between its request and its clear. The flag is never reset, so one clash in any round
        // reaches the parent.
        if (inside.fetch_add(1) != 0) clash.store(1);
        // Must come before the clear: the next holder could otherwise still see this process
        // counted and report a false clash.
        inside.fetch_sub(1);
        ram_sem_clear(sem());
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(clash.load(), 0u);
}

// The state letter of /proc/<pid>/stat: 'S' once the process sleeps.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold ')', so the last one counts. In "12 (a) b) S" it is at index
  // 8, and the state is at 10, past the blank. An empty text, as when the file cannot be opened,
  // gives '?'.
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

TEST_F(RamSemTest, ClearFromAnotherProcessWakesThreeWaiters) {
  ram_sem_set(sem());
  std::atomic_ref<uint32_t> woken(page_[1]);
  std::vector<pid_t> waiters;
  for (int k = 0; k < 3; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      uint16_t rc = ram_sem_wait(sem(), 20000);
      if (rc == kSemOk) woken.fetch_add(1);
      _exit(rc == kSemOk ? 0 : 1);
    }
    waiters.push_back(pid);
  }
  // Let every waiter reach its sleep before the clear (bounded).
  for (pid_t pid : waiters)
    for (int i = 0; i < 500 && process_state(pid) != 'S'; ++i) std::this_thread::sleep_for(milliseconds(2));
  // The word is still 1, so no waiter may have returned yet.
  EXPECT_EQ(woken.load(), 0u);
  pid_t clearer = fork();
  if (clearer == 0) _exit(ram_sem_clear(sem()) == kSemOk ? 0 : 1);
  // The clearer joins the list so that the loop below reaps it and checks its exit status too.
  waiters.push_back(clearer);
  for (pid_t pid : waiters) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(woken.load(), 3u);
}

// An empty handler is enough: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the wait.
void on_signal(int) {}

TEST_F(RamSemTest, TimedWaitHitBySignalsStillLastsItsFullTime) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the futex wait is interrupted
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  ram_sem_set(sem());
  std::atomic<bool> done{false};
  uint16_t rc = 0;
  auto start = Clock::now();
  std::thread waiter([&] {
    rc = ram_sem_wait(sem(), 300);
    done = true;
  });
  pthread_t target = waiter.native_handle();
  // A signal about every 20 ms gives the 300 ms wait many interruptions. A wait that restarted its
  // full time after each would not end while they continue; one that gave up at a signal would end
  // early.
  while (!done) {
    std::this_thread::sleep_for(milliseconds(20));
    if (!done) pthread_kill(target, SIGUSR1);
  }
  // The join comes before the handler is restored, so no late signal meets the default action, and
  // before rc, which is not atomic, is read.
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, kSemTimeout);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
}

// Its wait and request answer a timeout whatever the word holds. On a clear word the Linux service
// answers kSemOk, so the result alone tells which of the two was called.
class RecordingSem final : public RamSemService {
 public:
  uint16_t set(void*) override { return ++calls, kSemOk; }
  uint16_t clear(void*) override { return ++calls, kSemOk; }
  uint16_t wait(void*, int32_t) override { return ++calls, kSemTimeout; }
  uint16_t request(void*, int32_t) override { return ++calls, kSemTimeout; }
  int calls = 0;
};

TEST_F(RamSemTest, ASubstituteServiceIsUsedUntilRemoved) {
  RecordingSem fake;
  RamSemService* before = set_ram_sem_service(&fake);
  EXPECT_EQ(ram_sem_service().wait(sem(), 0), kSemTimeout);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(set_ram_sem_service(nullptr), &fake);
  // Holds only if the Linux service was installed when the test began, since nullptr restores that
  // one and not the previous one.
  EXPECT_EQ(&ram_sem_service(), before);
  EXPECT_EQ(ram_sem_service().wait(sem(), 0), kSemOk);
}

}  // namespace
}  // namespace qrv
