// The calendar of the date module: the absolute time (milliseconds since 1900-01-01 00:00
// local time, Gregorian calendar of the full year) and its 8-byte packed-decimal form
// (15 digits, sign X'C').
#pragma once

#include <cstdint>
#include <optional>

namespace qrv::date {

inline constexpr int64_t kMsPerDay = 86'400'000;
// 9999-12-31 23:59:59.990, the last absolute time the calendar formats.
inline constexpr int64_t kLastAbsoluteTime = 255'611'289'599'990;

// Days from 1900-01-01 to the date (year in full, month 1-12, day 1-31).
int64_t days_since_1900(int32_t year, int32_t month, int32_t day);

struct Civil {
  int32_t year = 1900;  // in full
  int32_t month = 1;    // 1..12
  int32_t day = 1;      // 1..31
  int32_t yearday = 1;  // 1..366
  int32_t weekday = 1;  // 0 Sunday .. 6 Saturday
};
// The date `days` days after 1900-01-01 (days >= 0).
Civil civil_from_days(int64_t days);

// The absolute time of a local date and time to the hundredth of a second.
int64_t absolute_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second, int32_t hundredths);

// Packed decimal of `bytes` bytes: the value's low 2*bytes-1 digits, sign X'C'.
void store_packed(uint8_t* p, int bytes, int64_t value);
// The value of a packed field whose nibbles are all digits and whose sign is X'C' or X'F';
// none otherwise.
std::optional<int64_t> read_packed(const uint8_t* p, int bytes);

}  // namespace qrv::date
