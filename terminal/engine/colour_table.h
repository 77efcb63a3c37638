// The colour table of the screen engine: PC screen attributes by use, and option bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace qrv {

inline constexpr int kColourTableSize = 64;

namespace colour {
inline constexpr int kBackground = 0;
inline constexpr int kDefaultReadBack = 1;
inline constexpr int kBlueUnderscore = 2, kBlue = 3;
inline constexpr int kGreenUnderscore = 4, kGreen = 5;  // 5: the default attribute
inline constexpr int kTurquoiseUnderscore = 6, kTurquoise = 7;
inline constexpr int kRedUnderscore = 8, kRed = 9;
inline constexpr int kPinkUnderscore = 10, kPink = 11;
inline constexpr int kYellowUnderscore = 12, kYellow = 13;
inline constexpr int kWhiteUnderscore = 14, kWhite = 15;  // 15: attribute positions
inline constexpr int kReverseNone = 16;
inline constexpr int kReverseBlue = 17;  // 17-23: blue, green, turquoise, red, pink, yellow, white
inline constexpr int kBlinkBits = 24;
inline constexpr int kUnderscoreBits = 26;
inline constexpr int kReverseBits = 27;
inline constexpr int kNonDisplayReverse = 31;  // 31-38: blue, red, pink, green, turquoise,
                                               // yellow, white, no colour
inline constexpr int kOneReverse = 39;
inline constexpr int kNonDisplayMapOption = 40;
inline constexpr int kStatusOption = 41;
}  // namespace colour

// The values the table holds before the colour module fills it.
inline void preset_colour_table(uint8_t* t) {
  static const uint8_t kFirst[26] = {0x00, 0x00, 0x01, 0x09, 0x02, 0x0A, 0x03, 0x0B, 0x04,
                                     0x0C, 0x05, 0x0D, 0x06, 0x0E, 0x07, 0x0F, 0x00, 0x10,
                                     0x00, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x07};
  std::memset(t, 0, kColourTableSize);
  std::memcpy(t, kFirst, sizeof kFirst);
  t[colour::kNonDisplayMapOption] = '7';
  t[colour::kStatusOption] = '7';
}

}  // namespace qrv
