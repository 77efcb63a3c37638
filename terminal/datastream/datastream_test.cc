/*
 * Checks the code table, the buffer address codec, the AID values and the bounds of the request
 * reader. The table tests rest on one rule: both forms share an index, so a byte reaches the other
 * form through its 6-bit value. The address codec packs two such values.
 */
#include "terminal/datastream/datastream.h"

#include <gtest/gtest.h>

#include <set>

#include "terminal/datastream/reader.h"

namespace qrv::ds {
namespace {

TEST(CodeTable, BothFormsAreSixtyFourDistinctCharactersInStep) {
  // A set drops duplicates, so a size below 64 would mean that two values share a character and
  // the reverse lookup is ambiguous.
  std::set<uint8_t> ascii(kCodeAscii, kCodeAscii + 64), ebcdic(kCodeEbcdic, kCodeEbcdic + 64);
  EXPECT_EQ(ascii.size(), 64u);
  EXPECT_EQ(ebcdic.size(), 64u);
  for (int v = 0; v < 64; ++v) {
    EXPECT_EQ(code_value(kCodeAscii[v]), v);
    EXPECT_EQ(code_to_ebcdic(kCodeAscii[v]), kCodeEbcdic[v]);
    EXPECT_EQ(code_to_ascii(kCodeEbcdic[v]), kCodeAscii[v]);
  }
  EXPECT_EQ(kCodeAscii[0], ' ');
  EXPECT_EQ(kCodeAscii[63], '"');
  EXPECT_EQ(kCodeEbcdic[48], 0xF0);
}

TEST(CodeTable, CharactersOutsideTheTableStayUnchanged) {
  for (uint8_t c : {uint8_t{0x00}, uint8_t{'a'}, uint8_t{0x7F}, uint8_t{0xFF}}) {
    EXPECT_EQ(code_value(c), c);
    EXPECT_EQ(code_to_ebcdic(c), c);
  }
  EXPECT_EQ(code_to_ascii(0x00), 0x00);
}

TEST(Address, KnownCodesAndEveryAddressRoundTrips) {
  // '@' has value 60 and '0' has 48: 64 x 60 + 48 = 3888.
  EXPECT_EQ(decode_address('@', '0'), 3888u);
  uint8_t out[2];
  encode_address(0, out);
  EXPECT_EQ(out[0], ' ');
  EXPECT_EQ(out[1], ' ');
  for (uint32_t a = 0; a < 4096; ++a) {
    encode_address(a, out);
    ASSERT_EQ(decode_address(out[0], out[1]), a);
  }
}

TEST(Aids, ShortReadsAreClearAndThePaKeys) {
  for (uint8_t aid : {kAidClear, kAidPA1, kAidPA2, kAidPA3}) EXPECT_TRUE(is_short_read_aid(aid));
  EXPECT_FALSE(is_short_read_aid(kAidEnter));
  EXPECT_EQ(kAidPF[0], '1');
  EXPECT_EQ(kAidPF[12], 'A');
  EXPECT_EQ(kAidPF[23], '<');
}

TEST(Reader, NeverPassesTheRecordedLength) {
  // The recorded length passed is 5, so the sixth byte must not come out; reading starts at index
  // 3.
  const uint8_t data[6] = {'1', ' ', 0, 0x11, 'A', 0xEE};
  StreamReader r(data, 5);
  uint8_t b[2];
  ASSERT_TRUE(r.take(b));
  EXPECT_EQ(b[0], 0x11);
  EXPECT_FALSE(r.take(b, 2));  // only one byte left: nothing taken
  EXPECT_EQ(r.index(), 4u);
  ASSERT_TRUE(r.take(b));
  EXPECT_EQ(b[0], 'A');
  EXPECT_FALSE(r.take(b));
  EXPECT_TRUE(r.at_end());
  r.skip(10);
  EXPECT_EQ(r.index(), 5u);
}

TEST(Reader, LongerRequestsAreCutToTheLimit) {
  static uint8_t data[kMaxRequest + 10] = {};
  StreamReader r(data, kMaxRequest + 10);
  EXPECT_EQ(r.length(), kMaxRequest);
  // has() must compare index 3 with length 2 before it subtracts, or the unsigned difference would
  // wrap.
  StreamReader shorter(data, 2);  // a start past the length is at its end
  EXPECT_TRUE(shorter.at_end());
  EXPECT_FALSE(shorter.has(1));
}

}  // namespace
}  // namespace qrv::ds
