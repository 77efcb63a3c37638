/*
 * Checks process_runs on the test's own process and on a forked child as it goes from running to
 * killed to reaped. The child's start time is read while it lives, because after reaping the
 * lookup gives 0.
 */
#include "global/process_state.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "outside/regionbuild/test_support.h"
#include "platform/clock/clock.h"

namespace qrv {
namespace {

TEST(GrsProcessState, ProcessRunsOnlyWithItsOwnStartTime) {
  const uint32_t self = current_pid();
  const uint32_t start = start_time_low32(self);
  EXPECT_TRUE(process_runs(self, start));
  EXPECT_FALSE(process_runs(self, start + 1));  // the pid now names another process
  EXPECT_FALSE(process_runs(0, 0));

  // The child's 60 s sleep outlasts the 5 s waits below, so the kill ends it.
  pid_t child = fork_child([] {
    default_clock().sleep_ms(60000);
    return 0;
  });
  ASSERT_GT(child, 0);
  const uint32_t child_start = start_time_low32(static_cast<uint32_t>(child));
  EXPECT_TRUE(process_runs(static_cast<uint32_t>(child), child_start));
  kill(child, SIGKILL);
  // Killed but not reaped yet: it no longer runs.
  EXPECT_TRUE(wait_until([&] { return !process_runs(static_cast<uint32_t>(child), child_start); }, 5000));
  EXPECT_EQ(wait_child(child, 5000), 128 + SIGKILL);
  EXPECT_EQ(start_time_low32(static_cast<uint32_t>(child)), 0u);
}

}  // namespace
}  // namespace qrv
