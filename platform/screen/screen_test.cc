// Checks the parts of the screen code that need no terminal: the key and attribute maps, the
// character conversions, the environment setting and the in-memory device. The maps are tested
// with tables of inputs and expected results run through one pure function; no curses screen is
// opened. The environment test changes ZJDBCS for the whole process and removes it again at its
// end.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/screen/curses_screen.h"
#include "platform/screen/screen.h"

namespace qrv {
namespace {

// The type bytes are written out instead of taken from the constants in screen.h, so a changed
// constant makes the cases fail.
KeyRecord F(uint8_t code) { return KeyRecord{'1', code, 0}; }
KeyRecord C(uint8_t code) { return KeyRecord{'3', code, 0}; }

struct KeyCase {
  KeyEvent event;
  bool alt;
  KeyRecord record;
};

TEST(KeyMap, CursesKeysAndSequencesGiveTheirRecords) {
  const KeyCase cases[] = {
      {{false, '\r'}, false, C(10)},         {{true, KEY_ENTER}, false, C(10)},
      {{true, (uint32_t)KEY_F(1)}, false, F(1)},   {{true, (uint32_t)KEY_F(10)}, false, F(10)},
      {{true, (uint32_t)KEY_F(11)}, false, F(91)}, {{true, (uint32_t)KEY_F(12)}, false, F(92)},
      {{true, (uint32_t)KEY_F(13)}, false, F(61)}, {{true, (uint32_t)KEY_F(14)}, false, F(62)},
      {{true, (uint32_t)KEY_F(15)}, false, F(13)}, {{true, (uint32_t)KEY_F(22)}, false, F(20)},
      {{true, (uint32_t)KEY_F(23)}, false, F(93)}, {{true, (uint32_t)KEY_F(24)}, false, F(94)},
      {{false, '1'}, true, F(71)},           {{true, KEY_PPAGE}, false, F(71)},
      {{false, '2'}, true, F(72)},           {{true, KEY_NPAGE}, false, F(72)},
      {{false, '3'}, true, F(73)},           {{false, 0x03}, false, F(65)},
      {{true, KEY_END}, false, F(54)},       {{false, 0x15}, false, F(56)},
      {{false, 0x12}, false, F(53)},         {{false, 0x10}, false, F(116)},
      {{false, '\t'}, false, F(47)},         {{true, KEY_BTAB}, false, F(48)},
      {{true, KEY_HOME}, false, F(46)},      {{false, '\n'}, false, F(41)},
      {{true, KEY_LEFT}, false, F(42)},      {{true, KEY_RIGHT}, false, F(43)},
      {{true, KEY_UP}, false, F(44)},        {{true, KEY_DOWN}, false, F(45)},
      {{true, KEY_BACKSPACE}, false, F(49)}, {{false, 0x7F}, false, F(49)},
      {{true, KEY_IC}, false, F(51)},        {{true, KEY_DC}, false, F(52)},
      {{false, 0x14}, false, F(119)},        {{false, 0x19}, false, F(120)},
      {{false, 'a'}, false, C('a')},         {{false, 0xE9}, false, C(0xE9)},
      {{false, 'x'}, true, C(0)},            {{true, KEY_F(30)}, false, C(0)},
      {{false, 0x01}, false, C(0)},          {{false, 0x263A}, false, C(0)},
  };
  // The last cases are the refusals: Alt with x, an unmapped function key, an unmapped control
  // character, and a character beyond ISO-8859-1 on a single-byte device. The message names the
  // event, since a failure in any case reports the same line.
  for (const KeyCase& k : cases) {
    EXPECT_EQ(map_key(k.event, k.alt, false), k.record)
        << "event " << k.event.key_code << " " << k.event.value << " alt " << k.alt;
  }
  EXPECT_EQ(map_lone_escape(), F(65));
}

TEST(KeyMap, DoubleByteDevicesAnswerCp932Pairs) {
  // U+3042 HIRAGANA LETTER A is X'82A0' in CP932.
  EXPECT_EQ(map_key({false, 0x3042}, false, true), (KeyRecord{'4', 0x82, 0xA0}));
  // ASCII stays a single-byte record on a double-byte device too.
  EXPECT_EQ(map_key({false, 'b'}, false, true), C('b'));
  EXPECT_EQ(double_byte_character(0x82, 0xA0), static_cast<wchar_t>(0x3042));
  // X'00' cannot follow a lead byte, so the conversion fails and gives 0.
  EXPECT_EQ(double_byte_character(0x82, 0x00), 0);
}

struct LookCase {
  uint8_t pc;
  int colors;
  int fg, bg;
  unsigned attrs;
};

TEST(AttributeMap, PcAttributesGiveCursesColoursAndAttributes) {
  const LookCase cases[] = {
      {0x02, 256, COLOR_GREEN, COLOR_BLACK, 0},
      {0x0F, 256, COLOR_WHITE + 8, COLOR_BLACK, 0},
      {0x0C, 256, COLOR_RED + 8, COLOR_BLACK, 0},
      {0x0C, 8, COLOR_RED, COLOR_BLACK, A_BOLD},
      {0x01, 16, COLOR_BLUE, COLOR_BLACK, 0},
      {0x03, 16, COLOR_CYAN, COLOR_BLACK, 0},
      {0x05, 16, COLOR_MAGENTA, COLOR_BLACK, 0},
      {0x06, 16, COLOR_YELLOW, COLOR_BLACK, 0},
      {0x70, 256, COLOR_BLACK, COLOR_WHITE, 0},
      {0x40, 256, COLOR_BLACK, COLOR_RED, 0},
      {0x82, 256, COLOR_GREEN, COLOR_BLACK, A_BLINK},
      {0x70, 0, -1, -1, A_REVERSE},
      {0x0A, 0, -1, -1, A_BOLD},
      {0x02, 0, -1, -1, 0},
  };
  for (const LookCase& c : cases) {
    // The two X'0C' cases show both ways to brightness: colour 9 without bold at 256 colours,
    // colour 1 with A_BOLD at 8.
    CursesLook look = map_attribute(c.pc, c.colors);
    EXPECT_EQ(look.foreground, c.fg) << std::hex << int(c.pc) << " colours " << c.colors;
    EXPECT_EQ(look.background, c.bg) << std::hex << int(c.pc);
    EXPECT_EQ(look.attrs, c.attrs) << std::hex << int(c.pc);
  }
}

TEST(Cells, ControlBytesDrawAsBlanks) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    wchar_t w = cell_character(static_cast<uint8_t>(b));
    bool blank = b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F);
    EXPECT_EQ(w, blank ? L' ' : static_cast<wchar_t>(b)) << b;
  }
}

TEST(DoubleByte, LeadBytesOfCp932) {
  int leads = 0;
  for (int b = 0; b < 256; ++b) leads += is_double_byte_lead(static_cast<uint8_t>(b));
  // X'81'-X'9F' are 31 values and X'E0'-X'FC' are 29, together 60.
  EXPECT_EQ(leads, 31 + 29);
  EXPECT_TRUE(is_double_byte_lead(0x81));
  EXPECT_TRUE(is_double_byte_lead(0xFC));
  EXPECT_FALSE(is_double_byte_lead(0xA0));
  EXPECT_FALSE(is_double_byte_lead(0xFD));
}

TEST(OsInformation, TypeSixAndDoubleByteOnlyForCp932) {
  OsInformation info;
  std::string error;
  // A value inherited from the environment would change the first result.
  unsetenv("ZJDBCS");
  ASSERT_TRUE(os_information(&info, &error));
  EXPECT_EQ(info.type_code, 6);
  EXPECT_EQ(info.double_byte, 0);
  setenv("ZJDBCS", "CP932", 1);
  ASSERT_TRUE(os_information(&info, &error));
  EXPECT_EQ(info.double_byte, 1);
  // Another code page is refused, and the error text has to quote the value that was set.
  setenv("ZJDBCS", "cp936", 1);
  EXPECT_FALSE(os_information(&info, &error));
  EXPECT_NE(error.find("cp936"), std::string::npos);
  unsetenv("ZJDBCS");
}

TEST(MemoryScreen, CellsCutAtTheRowEndAndAnEmptyScriptTimesOut) {
  MemoryScreen s(2, 4);
  const uint8_t ch[6] = {'a', 'b', 'c', 'd', 'e', 'f'}, at[6] = {1, 2, 3, 4, 5, 6};
  // Six cells from column 2 of a 4-column row: only a and b fit, with attributes 1 and 2, and c to
  // f must not turn up in row 1.
  s.write(0, 2, ch, at, 6);
  EXPECT_EQ(s.row_text(0), "  ab");
  EXPECT_EQ(s.row_text(1), "    ");
  EXPECT_EQ(s.attr_at(0, 3), 2);
  s.script.push_back(C('x'));
  EXPECT_TRUE(s.key_waiting());
  EXPECT_EQ(s.wait_key(), C('x'));
  // The call before used up the script, so this is the one time-out counted.
  EXPECT_EQ(s.wait_key(), (KeyRecord{'9', 1, 0}));
  EXPECT_EQ(s.timeouts, 1);
}

}  // namespace
}  // namespace qrv
