// Time services: sleeping, the wall clock, local date and time, and the ids of the calling
// process. The clock is an interface so that tests can substitute one that answers a fixed
// time or records sleeps; everything else asks default_clock().
#pragma once

#include <cstdint>
#include <ctime>

namespace qrv {

// Local date and time, to the hundredth of a second.
struct LocalTime {
  int32_t year = 0;        // e.g. 2026
  int32_t month = 0;       // 1..12
  int32_t day = 0;         // 1..31
  int32_t weekday = 0;     // 0 = Sunday .. 6 = Saturday
  int32_t yearday = 0;     // 0..365
  int32_t hour = 0;        // 0..23
  int32_t minute = 0;      // 0..59
  int32_t second = 0;      // 0..60 (60 only in a leap second)
  int32_t hundredths = 0;  // 0..99, truncated, never rounded up into the next second
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Suspends the calling thread for `ms` milliseconds. A signal does not shorten the
  // sleep: it resumes with the time left. 0 gives up the rest of the time slice and
  // returns at once.
  virtual void sleep_ms(uint32_t ms) = 0;

  // The wall-clock time now (seconds and nanoseconds since the epoch, CLOCK_REALTIME).
  virtual timespec wall_time() = 0;
};

// The Linux clock (nanosleep, clock_gettime), unless a test substituted another.
Clock& default_clock();

// Makes `clock` the one default_clock() answers, and returns the previous one; nullptr
// restores the Linux clock. The caller keeps ownership and keeps `clock` alive while it is
// in use. Meant for tests; not synchronised against threads using the clock at that moment.
Clock* set_default_clock(Clock* clock);

// The local broken-down form of a wall-clock instant (localtime_r); the nanoseconds are
// truncated to hundredths.
LocalTime to_local_time(const timespec& t);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (year in full, month
// 1-12, day 1-31); negative before 1970.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// default_clock()'s time now, as local date and time.
LocalTime local_now();

// Time of day as the decimal number hhmmsshh: 12:34:56.78 gives 12345678.
uint32_t time_of_day_hhmmsshh(const LocalTime& t);

// default_clock()'s time of day now as hhmmsshh.
uint32_t time_of_day_now();

// The calling process's id, kept in process state (no system call); a fork handler
// refreshes it in the child.
uint32_t current_pid();

// The calling thread's kernel thread id, kept per thread and refreshed in a forked child.
uint32_t current_tid();

// The parent's process id now (it changes when the parent ends, so it is not kept).
uint32_t parent_pid();

}  // namespace qrv
