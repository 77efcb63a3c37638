/*
 * Pins the translation down byte for byte. Each table case holds one stream in both forms and is
 * run in both directions, so a case must be reversible. Separate tests feed orders cut short at
 * the end of the buffer, and a whole request whose header bytes follow other rules than its
 * orders.
 */
#include "terminal/datastream/translate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/codeset/codeset.h"
#include "terminal/datastream/datastream.h"

namespace qrv::ds {
namespace {

using Bytes = std::vector<uint8_t>;

// Translates a copy held in a buffer of exactly its size, so ASan sees any overrun.
Bytes to_ebcdic(const Bytes& in) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[in.size()]);
  std::copy(in.begin(), in.end(), p.get());
  orders_to_ebcdic(p.get(), in.size());
  return Bytes(p.get(), p.get() + in.size());
}
Bytes to_ascii(const Bytes& in) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[in.size()]);
  std::copy(in.begin(), in.end(), p.get());
  orders_to_ascii(p.get(), in.size());
  return Bytes(p.get(), p.get() + in.size());
}

// Expected data bytes come from the platform's code page, not from the 3270 code table, which
// serves addresses and attributes.
uint8_t e(char c) { return latin1_to_ebcdic(static_cast<uint8_t>(c)); }

struct Case {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  Bytes ascii;
  Bytes ebcdic;
};

class OrderTranslation : public testing::TestWithParam<Case> {};

TEST_P(OrderTranslation, BothWays) {
  EXPECT_EQ(to_ebcdic(GetParam().ascii), GetParam().ebcdic);
  EXPECT_EQ(to_ascii(GetParam().ebcdic), GetParam().ascii);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, OrderTranslation,
    testing::Values(
        Case{"data", {'a', 'B', '1'}, {e('a'), e('B'), e('1')}},
        Case{"sba", {0x11, '@', '0', 'x'}, {0x11, 0x7C, 0xF0, e('x')}},
        Case{"eua", {0x12, ' ', 'A'}, {0x12, 0x40, 0xC1}},
        Case{"ra_character_is_data", {0x14, ' ', '1', 'a'}, {0x3C, 0x40, 0xF1, e('a')}},
        Case{"sf", {0x1D, '0', 'z'}, {0x1D, 0xF0, e('z')}},
        Case{"sfe_c0_translated_42_kept",
             {0x10, 2, 0xC0, '-', 0x42, 0xF2, 'q'},
             {0x29, 2, 0xC0, 0x60, 0x42, 0xF2, e('q')}},
        Case{"sa_both_ways", {0x08, 0x42, 0xF4}, {0x2B, 0x42, 0xF4}},
        Case{"mf_count_kept_pairs_data", {0x06, 1, 'b', 'c'}, {0x2C, 1, e('b'), e('c')}},
        Case{"pt_ic", {0x09, 0x13}, {0x05, 0x13}},
        Case{"ends_in_order", {'k', 0x13}, {e('k'), 0x13}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(OrderTranslation, OrdersCutAtTheEndStayInBounds) {
  // In {0x10, 3} the count promises three pairs and none follow; {0x10, 3, 0xC0} stops between a
  // type and its value; {0x14, ' ', 'A'} has an address but no RA character.
  const Bytes cuts[] = {{0x11}, {0x11, '@'}, {0x10}, {0x10, 3}, {0x10, 3, 0xC0},
                        {0x10, 1, 0xC0, '-'}, {0x08, 0x42}, {0x06}, {0x14, ' ', 'A'},
                        {0x1D}};
  for (const Bytes& cut : cuts) {
    Bytes there = to_ebcdic(cut);
    EXPECT_EQ(there.size(), cut.size());
    EXPECT_EQ(to_ascii(there), cut);
  }
}

TEST(RequestTranslation, WccThroughTheCodeTableCommandAndByteTwoUntouched) {
  // Bytes 3 to 5 are an SBA with its address, so data starts at byte 6. 'B' has value 2, which is
  // 0xC2 in the EBCDIC table.
  Bytes req = {'5', 'B', 0xB6, 0x11, ' ', ' ', 'h', 'i'};
  Bytes copy = req;
  request_to_ebcdic(copy.data(), copy.size());
  EXPECT_EQ(copy[0], '5');
  EXPECT_EQ(copy[1], 0xC2);
  EXPECT_EQ(copy[2], 0xB6);
  EXPECT_EQ(copy[6], e('h'));
  request_to_ascii(copy.data(), copy.size());
  EXPECT_EQ(copy, req);
}

}  // namespace
}  // namespace qrv::ds
