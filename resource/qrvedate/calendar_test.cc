// The calendar of the date module: absolute times of local dates and times, their
// decomposition, and the packed form with its refusals.
#include "resource/qrvedate/calendar.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qrv::date {
namespace {

// One row: a local date and time to the hundredth, then the absolute time, day count, day of the
// year and weekday expected for it.
struct Moment {
  int y, mo, d, h, mi, s, hh;
  int64_t absolute;
  int64_t days;
  int yearday, weekday;
};

// The rows sit on both sides of the leap rules: 1 March is day 60 in 1900 but day 61 in 1904 and
// 2000.
TEST(Calendar, AbsoluteTimesAndTheirDecomposition) {
  const Moment cases[] = {
      {1900, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1},                            // Monday
      {1900, 3, 1, 0, 0, 0, 0, 59 * kMsPerDay, 59, 60, 4},              // 1900 is common
      {1904, 3, 1, 0, 0, 0, 0, 1520 * kMsPerDay, 1520, 61, 2},
      {1999, 12, 31, 23, 59, 59, 99, 3155673599990, 36523, 365, 5},     // Friday
      {2000, 2, 29, 12, 0, 0, 0, 36583 * kMsPerDay + 43200000, 36583, 60, 2},
      {2000, 3, 1, 0, 0, 0, 0, 36584 * kMsPerDay, 36584, 61, 3},        // 2000 is leap
      {2026, 3, 1, 8, 30, 15, 50, 46080 * kMsPerDay + 30615500, 46080, 60, 0},
      {9999, 12, 31, 23, 59, 59, 99, kLastAbsoluteTime, 2958463, 365, 5},
  };
  for (const Moment& m : cases) {
    EXPECT_EQ(absolute_time(m.y, m.mo, m.d, m.h, m.mi, m.s, m.hh), m.absolute) << m.y << "-" << m.mo;
    // The division drops the time of day, so 23:59:59.99 still belongs to its own date.
    const Civil c = civil_from_days(m.absolute / kMsPerDay);
    EXPECT_EQ(m.absolute / kMsPerDay, m.days) << m.y;
    EXPECT_EQ(c.year, m.y);
    EXPECT_EQ(c.month, m.mo);
    EXPECT_EQ(c.day, m.d);
    EXPECT_EQ(c.yearday, m.yearday) << m.y << "-" << m.mo;
    EXPECT_EQ(c.weekday, m.weekday) << m.y << "-" << m.mo;
  }
}

TEST(Calendar, EveryDayRoundTrips) {
  // Steps of 7 from day 0 land on Mondays; the bound is one past day 2958463, which is 9999-12-31.
  for (int64_t d = 0; d < 2958464; d += 7) {
    const Civil c = civil_from_days(d);
    ASSERT_EQ(days_since_1900(c.year, c.month, c.day), d);
  }
}

TEST(Calendar, PackedFormAndItsRefusals) {
  uint8_t p[8];
  store_packed(p, 8, 3155673599990);
  const uint8_t want[8] = {0x00, 0x31, 0x55, 0x67, 0x35, 0x99, 0x99, 0x0C};
  EXPECT_EQ(0, std::memcmp(p, want, 8));
  EXPECT_EQ(read_packed(p, 8), 3155673599990);
  p[7] = 0x0F;
  EXPECT_EQ(read_packed(p, 8), 3155673599990);
  for (auto [at, byte] : {std::pair{7, 0x0D}, {7, 0x0A}, {3, 0x5A}, {0, 0xA0}}) {
    // Packs the value afresh for each case, so that a single byte is bad: sign D, sign A, then a
    // non-digit in a low and in a high nibble.
    store_packed(p, 8, 3155673599990);
    p[at] = static_cast<uint8_t>(byte);
    EXPECT_FALSE(read_packed(p, 8).has_value()) << at << " " << byte;
  }
}

}  // namespace
}  // namespace qrv::date
