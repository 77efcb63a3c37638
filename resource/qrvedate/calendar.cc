/*
 * Converts dates to day counts from 1900-01-01 and back, scales a date and time to milliseconds,
 * and writes and reads packed decimal. Both date directions shift by the same kEpoch1900, which is
 * what makes them inverses of each other.
 */
#include "resource/qrvedate/calendar.h"

#include "platform/clock/clock.h"

namespace qrv::date {

namespace {

bool leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

const int64_t kEpoch1900 = days_from_civil(1900, 1, 1);

}  // namespace

int64_t days_since_1900(int32_t year, int32_t month, int32_t day) {
  return days_from_civil(year, month, day) - kEpoch1900;
}

// Counts years from 1 March, so that the leap day comes last, within 400-year eras of 146097 days.
// For days = 59, doe is 109572, yoe 300 and doy 0, which gives mp 0 and the date 1900-03-01.
Civil civil_from_days(int64_t days) {
  const int64_t z = days + kEpoch1900 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  c.year = static_cast<int32_t>(yoe + era * 400 + (c.month <= 2));
  static constexpr int32_t kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  c.yearday = kBefore[c.month - 1] + c.day + (c.month > 2 && leap(c.year) ? 1 : 0);
  c.weekday = static_cast<int32_t>((days + 1) % 7);  // 1900-01-01 was a Monday
  return c;
}

int64_t absolute_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second, int32_t hundredths) {
  const int64_t s = ((days_since_1900(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
  return (s * 100 + hundredths) * 10;
}

// Fills from the right, the last byte with one digit and the sign, the others with two digits: 123
// in 2 bytes becomes 12 3C. A negative value is stored as 0.
void store_packed(uint8_t* p, int bytes, int64_t value) {
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  p[bytes - 1] = static_cast<uint8_t>(((v % 10) << 4) | 0x0C);
  v /= 10;
  for (int i = bytes - 1; i-- > 0;) {
    const uint8_t low = static_cast<uint8_t>(v % 10);
    v /= 10;
    p[i] = static_cast<uint8_t>(((v % 10) << 4) | low);
    v /= 10;
  }
}

// The last low nibble is the sign, so 8 bytes give 15 digits, which int64_t holds without
// overflow.
std::optional<int64_t> read_packed(const uint8_t* p, int bytes) {
  int64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    const int hi = p[i] >> 4, lo = p[i] & 0x0F;
    if (hi > 9) return std::nullopt;
    v = v * 10 + hi;
    if (i + 1 < bytes) {
      if (lo > 9) return std::nullopt;
      v = v * 10 + lo;
    } else if (lo != 0x0C && lo != 0x0F) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace qrv::date
