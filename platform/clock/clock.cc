#include "platform/clock/clock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qrv {
namespace {

class LinuxClock : public Clock {
 public:
  void sleep_ms(uint32_t ms) override {
    if (ms == 0) {
      sched_yield();
      return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  timespec wall_time() override {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
};

LinuxClock linux_clock;

// The pid is kept here because getpid() is a system call in this C library. The thread id
// is not cached: a thread-local in a module loaded at run time crashes LeakSanitizer's
// tracer at process end, and the id is asked for rarely.
uint32_t cached_pid = 0;

void refresh_ids_in_child() { cached_pid = static_cast<uint32_t>(getpid()); }

struct IdsInit {
  IdsInit() {
    cached_pid = static_cast<uint32_t>(getpid());
    pthread_atfork(nullptr, nullptr, refresh_ids_in_child);
  }
};
IdsInit ids_init;

std::atomic<Clock*> current_clock{nullptr};  // null: the Linux clock

}  // namespace

}  // namespace qrv

// The slot of the substituted clock. Visible by name, so that where a program exports its
// symbols (a test) the modules it loads, each with a copy of this library, all use the
// program's slot and share its substitution.
extern "C" __attribute__((visibility("default"))) std::atomic<qrv::Clock*>* qrv_clock_slot() {
  return &qrv::current_clock;
}

namespace qrv {

Clock& default_clock() {
  Clock* c = qrv_clock_slot()->load(std::memory_order_acquire);
  return c != nullptr ? *c : linux_clock;
}

Clock* set_default_clock(Clock* clock) {
  if (clock == &linux_clock) clock = nullptr;
  Clock* previous = qrv_clock_slot()->exchange(clock, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &linux_clock;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

LocalTime to_local_time(const timespec& t) {
  tm parts{};
  time_t seconds = t.tv_sec;
  localtime_r(&seconds, &parts);
  LocalTime out;
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.weekday = parts.tm_wday;
  out.yearday = parts.tm_yday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  long ns = t.tv_nsec;
  if (ns < 0) ns = 0;
  if (ns > 999999999L) ns = 999999999L;
  out.hundredths = static_cast<int32_t>(ns / 10000000L);
  return out;
}

LocalTime local_now() { return to_local_time(default_clock().wall_time()); }

uint32_t time_of_day_hhmmsshh(const LocalTime& t) {
  return static_cast<uint32_t>(t.hour) * 1000000u + static_cast<uint32_t>(t.minute) * 10000u +
         static_cast<uint32_t>(t.second) * 100u + static_cast<uint32_t>(t.hundredths);
}

uint32_t time_of_day_now() { return time_of_day_hhmmsshh(local_now()); }

uint32_t current_pid() {
  // A static library's initialiser may not have run yet when another initialiser asks.
  if (cached_pid == 0) cached_pid = static_cast<uint32_t>(getpid());
  return cached_pid;
}

uint32_t current_tid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t parent_pid() { return static_cast<uint32_t>(getppid()); }

}  // namespace qrv
