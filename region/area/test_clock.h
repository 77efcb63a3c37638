// A clock for tests that answers a set local date and time, and records sleeps.
#pragma once

#include <ctime>
#include <vector>

#include "platform/clock/clock.h"

namespace qrv::area {

class TestClock : public Clock {
 public:
  TestClock() { previous_ = set_default_clock(this); }
  ~TestClock() override { set_default_clock(previous_); }
  void set_local(int year, int month, int day, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    now_.tv_sec = std::mktime(&tm);
    now_.tv_nsec = 0;
  }
  void advance(long seconds) { now_.tv_sec += seconds; }
  void sleep_ms(uint32_t ms) override { sleeps.push_back(ms); }
  timespec wall_time() override { return now_; }
  std::vector<uint32_t> sleeps;

 private:
  timespec now_{};
  Clock* previous_ = nullptr;
};

}  // namespace qrv::area
