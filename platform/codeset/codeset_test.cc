/*
 * Compares the two conversion tables with the system's iconv, which serves as an independent
 * reference for code page 037 and ISO-8859-1. Further tests check that each table undoes the other
 * and that a buffer can be converted in place. The reference tables are built once per direction,
 * then compared code by code.
 */
#include "platform/codeset/codeset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <cstring>

namespace qrv {
namespace {

// All 256 codes converted by the system's iconv in one go.
std::array<uint8_t, 256> iconv_all(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
  std::array<uint8_t, 256> in{}, out{};
  for (int i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(i);
  char* ip = reinterpret_cast<char*>(in.data());
  char* op = reinterpret_cast<char*>(out.data());
  // iconv counts both lengths down as it goes; both reaching 0 shows that all 256 codes were
  // converted, each to exactly one byte.
  size_t il = in.size(), ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  EXPECT_EQ(il, 0u);
  EXPECT_EQ(ol, 0u);
  iconv_close(cd);
  return out;
}

TEST(CodeSet, MatchesSystemIconvBothWays) {
  const auto e2a = iconv_all("ISO-8859-1", "CP037");
  const auto a2e = iconv_all("CP037", "ISO-8859-1");
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(ebcdic_to_latin1(static_cast<uint8_t>(c)), e2a[c]) << "EBCDIC code " << c;
    EXPECT_EQ(latin1_to_ebcdic(static_cast<uint8_t>(c)), a2e[c]) << "Latin-1 code " << c;
  }
}

// Going through both orders shows that no two codes share a target, which a single direction
// checked on a few characters would not.
TEST(CodeSet, EveryCodeRoundTrips) {
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<uint8_t>(c);
    EXPECT_EQ(latin1_to_ebcdic(ebcdic_to_latin1(b)), b) << c;
    EXPECT_EQ(ebcdic_to_latin1(latin1_to_ebcdic(b)), b) << c;
  }
}

TEST(CodeSet, BufferConversionInPlace) {
  char text[] = "CVMI 123";
  // The length of 8 leaves out the terminating NUL, which the string comparison at the end relies
  // on.
  latin1_to_ebcdic(text, text, 8);
  const uint8_t expected[8] = {0xC3, 0xE5, 0xD4, 0xC9, 0x40, 0xF1, 0xF2, 0xF3};
  EXPECT_EQ(std::memcmp(text, expected, 8), 0);
  EXPECT_EQ(text[8], '\0');
  ebcdic_to_latin1(text, text, 8);
  EXPECT_STREQ(text, "CVMI 123");
}

}  // namespace
}  // namespace qrv
