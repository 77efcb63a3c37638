/*
 * Checks the time functions against a substituted clock with a fixed instant, and the Linux clock
 * against real timers and the kernel. Tests that substitute a clock go through a fixture that puts
 * the Linux clock back, since the substitute is a local object that ends with the test. The sleep
 * tests let a repeating SIGALRM interrupt the calls and measure the elapsed time. The last test
 * forks to see that the ids are right in the child too.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qrv {
namespace {

class FixedClock : public Clock {
 public:
  explicit FixedClock(timespec t) : t_(t) {}
  void sleep_ms(uint32_t) override {}
  timespec wall_time() override { return t_; }

 private:
  timespec t_;
};

// The local instant hh:mm:ss on 15 June 2026 plus `ns` nanoseconds.
timespec local_instant(int h, int m, int s, long ns) {
  tm parts{};
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 5;
  parts.tm_mday = 15;
  parts.tm_hour = h;
  parts.tm_min = m;
  parts.tm_sec = s;
  // -1 lets mktime work out whether daylight saving applies, so the instant converts back to the
  // same hour in whatever time zone the test runs.
  parts.tm_isdst = -1;
  return timespec{mktime(&parts), ns};
}

class SubstitutedClock : public ::testing::Test {
 protected:
  void TearDown() override { set_default_clock(nullptr); }
};

TEST_F(SubstitutedClock, TimeOfDayTruncatesToHundredths) {
  struct Case {
    int h, m, s;
    long ns;
    uint32_t expected;
  } cases[] = {
      {12, 34, 56, 789000000, 12345678},
      {0, 0, 0, 0, 0},
      {23, 59, 59, 999999999, 23595999},
      {7, 5, 3, 10000000, 7050301},
  };
  for (const auto& c : cases) {
    FixedClock fixed(local_instant(c.h, c.m, c.s, c.ns));
    set_default_clock(&fixed);
    EXPECT_EQ(time_of_day_now(), c.expected) << c.h << ":" << c.m << ":" << c.s;
    // Must come before the end of the loop body, where `fixed` is destroyed while the slot would
    // still point to it.
    set_default_clock(nullptr);
  }
}

TEST_F(SubstitutedClock, LocalDateFields) {
  FixedClock fixed(local_instant(12, 34, 56, 789000000));
  Clock* previous = set_default_clock(&fixed);
  EXPECT_EQ(&default_clock(), &fixed);
  LocalTime t = local_now();
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 6);
  EXPECT_EQ(t.day, 15);
  EXPECT_EQ(t.weekday, 1);  // a Monday
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.minute, 34);
  EXPECT_EQ(t.second, 56);
  EXPECT_EQ(t.hundredths, 78);
  // `previous` is the Linux clock's own address here, not null; handing it back restores that
  // clock and returns the one being replaced.
  EXPECT_EQ(set_default_clock(previous), &fixed);
}

TEST(LinuxClock, LocalTimeFollowsTheWallClock) {
  timespec before{};
  // Sampled before local_now(), so the time under test can only be the same or slightly later.
  clock_gettime(CLOCK_REALTIME, &before);
  LocalTime t = local_now();
  LocalTime expected = to_local_time(before);
  // Same minute unless the test straddles a minute boundary.
  if (expected.second < 59) {
    EXPECT_EQ(t.hour, expected.hour);
    EXPECT_EQ(t.minute, expected.minute);
  }
  EXPECT_GE(t.hundredths, 0);
  EXPECT_LE(t.hundredths, 99);
}

// Has nothing to do but exist: the default action of SIGALRM would end the process.
void on_alarm(int) {}

// A signal arriving mid-sleep does not cut the sleep short.
TEST(LinuxClock, SleepResumesAfterSignal) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: nanosleep sees EINTR
  sigaction(SIGALRM, &sa, nullptr);
  itimerval timer{};
  // The first signal comes after 30 ms and then every 30 ms, so a 200 ms sleep is interrupted
  // about six times.
  timer.it_value.tv_usec = 30000;
  timer.it_interval.tv_usec = 30000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  auto start = std::chrono::steady_clock::now();
  default_clock().sleep_ms(200);
  auto took = std::chrono::steady_clock::now() - start;
  // A zero it_value disarms the timer, so that no further alarms reach later tests.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(200));
}

TEST(LinuxClock, SleepZeroReturnsAtOnceEvenWithASignalPending) {
  // A zero sleep only gives up the time slice: it returns long before a timer that a real
  // sleep would have to outlast, and a signal arriving meanwhile does not make it sleep.
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  itimerval timer{};
  timer.it_value.tv_usec = 1000;
  timer.it_interval.tv_usec = 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  auto start = std::chrono::steady_clock::now();
  // A hundred calls with a signal due each millisecond; the limit below leaves an average of 5 ms
  // per call.
  for (int i = 0; i < 100; ++i) default_clock().sleep_ms(0);
  auto took = std::chrono::steady_clock::now() - start;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST(ProcessIds, KeptIdsMatchTheKernelAndFollowFork) {
  EXPECT_EQ(current_pid(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(current_tid(), static_cast<uint32_t>(syscall(SYS_gettid)));
  EXPECT_EQ(parent_pid(), static_cast<uint32_t>(getppid()));
  uint32_t parent = current_pid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status, because a failed expectation there would not be
    // seen by the parent's test run. _exit ends it without running the parent's inherited exit
    // handlers.
    bool ok = current_pid() == static_cast<uint32_t>(getpid()) && current_pid() != parent &&
              current_tid() == static_cast<uint32_t>(syscall(SYS_gettid)) &&
              parent_pid() == parent;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qrv
