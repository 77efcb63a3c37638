/*
 * Makes a statement that meets a locked database sleep in growing steps and try again, either
 * through SQLite's busy handler or in a loop of its own. Both share one step function and derive
 * the time waited from the retry count, so no state is kept between calls.
 */
#include "platform/rfh/busy.h"

#include <time.h>

namespace qrv::rfh {
namespace {

constexpr long long kFirstStepUs = 10;
constexpr long long kLastStepUs = 500;
constexpr int kDoublings = 6;  // 10 << 6 = 640 > 500

// Gives 10, 20, 40, 80, 160, 320, then 500 for every later step.
long long step_us(int n) {
  long long s = n >= kDoublings ? kLastStepUs : kFirstStepUs << n;
  return s > kLastStepUs ? kLastStepUs : s;
}

int on_busy(void*, int count) {
  // Adds up planned steps, not clock time; 0 tells SQLite to give up.
  if (busy_waited_us(count) >= kBusyTimeoutMs * 1000LL) return 0;
  long long us = step_us(count);
  struct timespec t = {0, static_cast<long>(us * 1000)};
  ::nanosleep(&t, nullptr);
  return 1;
}

}  // namespace

long long busy_waited_us(int count) {
  long long total = 0;
  int n = 0;
  for (; n < count && n < kDoublings; ++n) total += step_us(n);
  // The doubling steps sum to 630, so a count of 8 gives 630 + 2 * 500 = 1630.
  if (count > n) total += static_cast<long long>(count - n) * kLastStepUs;
  return total;
}

void wait_in_short_steps(sqlite3* db) { sqlite3_busy_handler(db, on_busy, nullptr); }

int exec_waiting(sqlite3* db, const char* sql) {
  for (int count = 0;; ++count) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    // The low byte is the primary code, so extended busy codes are retried too.
    if ((rc & 0xFF) != SQLITE_BUSY || on_busy(nullptr, count) == 0) return rc;
  }
}

}  // namespace qrv::rfh
