#include <gtest/gtest.h>

#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

KeyRecord pair(uint8_t lead, uint8_t trail) { return KeyRecord{'4', lead, trail}; }
KeyRecord ch(char c) { return KeyRecord{'3', static_cast<uint8_t>(c), 0}; }

// A double-byte field at 1-8 and a field with shift-out/shift-in creation at 11-18.
const std::string kForm = "5B\0"s + "\x10\x02\xC0 \x43\x38\x11" + A(9) +
                          "\x10\x02\xC0 \xFE\x01\x11" + A(19) + "\x1D-\x11" + A(1) + "\x13";

struct InsertCase {
  const char* name;
  bool double_byte_field;       // else the field with creation (positions 11-19)
  std::string text;             // put at the field's start first
  std::vector<KeyRecord> keys;  // typed after Insert, from the field's start
  std::string expect;           // received bytes from the field's start, X'00' as '.'
};

TEST(DoubleByte, InsertNeedsOneTwoThreeOrFourFreePositions) {
  const InsertCase cases[] = {
      // a double-byte character in a double-byte field: 2 free positions
      {"pair_in_double_byte_field", true, "ABCDEF", {pair(0x82, 0xA0)}, "\x82\xA0" "ABCDEF"},
      {"pair_in_full_double_byte_field", true, "ABCDEFG", {pair(0x82, 0xA0)}, "ABCDEFG."},
      // a single-byte character outside double-byte text: 1
      {"single_outside_text", false, "abcdefg", {ch('x')}, "xabcdefg."},
      // a double-byte character outside double-byte text: 4 (shift-out, pair, shift-in)
      {"pair_outside_text", false, "abcd", {pair(0x82, 0xA0)}, "\x0E\x82\xA0\x0F" "abcd."},
      {"pair_outside_text_without_room", false, "abcdef", {pair(0x82, 0xA0)}, "abcdef..."},
      // a single-byte character inside double-byte text: 3 (shift-in, it, shift-out)
      {"single_inside_text", false, "\x0E\x82\xA0\x82\xA1\x0F", {kRight, kRight, ch('x')},
       "\x0E\x82\xA0\x0F" "x\x0E\x82\xA1\x0F"},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<Engine<true>> rig;
    rig.run(kForm);
    int from = c.double_byte_field ? 2 : 11;
    rig.run("1B\0"s + "\x11" + A(static_cast<uint32_t>(from - 1)) + c.text);
    rig.keys({c.double_byte_field ? kHome : kTab, kInsert});
    rig.keys(c.keys);
    rig.keys({kEnterKey});
    rig.run("6\0\0"s);
    rig.take_reply();
    EXPECT_EQ(rig.received(from, from + static_cast<int>(c.expect.size()) - 1), c.expect);
  }
}

TEST(DoubleByte, SingleByteKeyIntoADoubleByteFieldIsRefused) {
  Rig<Engine<true>> rig;
  rig.run(kForm);
  rig.keys({ch('x'), kEnterKey});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.take_reply(), B("'\0\x01"s));
  EXPECT_EQ(rig.screen.beeps, 1);
}

TEST(DoubleByte, PairCutAtTheRowEndDrawsACaret) {
  Rig<Engine<true>> rig;
  rig.run("5B\0"s + "\x1D \x11" + A(79) + "\x82\xA0xyz");
  EXPECT_EQ(rig.screen.chars[79], '^');
  EXPECT_EQ(rig.screen.chars[80], 0xA0);
  Rig<Engine<false>> single;  // the single-byte build draws bytes as they are
  single.run("5B\0"s + "\x1D \x11" + A(79) + "\x82\xA0xyz");
  EXPECT_EQ(single.screen.chars[79], 0x82);
}

TEST(DoubleByte, TheSingleByteBuildStoresDoubleByteKeysAsSingleBytes) {
  Rig<Engine<false>> rig;
  rig.run(kForm);
  rig.keys({pair(0x82, 0xA0), ch('x'), kEnterKey});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.take_reply(), B("'\0\x03\x11"s + A(1) + "\x82x"));
}

TEST(DoubleByte, CursorMovesStepOverPairs) {
  Rig<Engine<true>> rig;
  rig.run(kForm);
  rig.run("1B\0"s + "\x11" + A(1) + "\x82\xA0\x82\xA1");
  rig.keys({kHome, kRight, kRight, kLeft, kEnterKey});
  rig.run("6\0\0"s);
  EXPECT_EQ(rig.take_reply(), B("'\0\x03"s));
}

}  // namespace
}  // namespace qrv::enginetest
