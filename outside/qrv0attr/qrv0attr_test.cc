#include <gtest/gtest.h>

#include <cstring>

#include "platform/loader/loader.h"
#include "terminal/engine/colour_table.h"

namespace qrv {
namespace {

// PC screen attributes: background in the high nibble, foreground in the low one; colours
// 1 blue, 2 green, 3 turquoise (cyan), 4 red, 5 pink (magenta), 6 yellow (brown), 7 white,
// +8 the bright form.
int foreground(uint8_t a) { return a & 0x0F; }
int background(uint8_t a) { return a >> 4; }

TEST(Qrv0attr, TheTableDrawsEachColourAsItsNameSaysAndEveryReverseFormReadably) {
  uint8_t table[kColourTableSize];
  std::memset(table, 0xEE, sizeof table);
  uint8_t flag[2] = {0, 0};
  int32_t rc = -1;
  LoadStatus s = call_by_name("qrv0attr", &rc, flag, table);
  ASSERT_TRUE(s.ok()) << s.text;
  EXPECT_EQ(rc, 0);
  using namespace colour;
  EXPECT_EQ(table[kBackground], 0x00) << "black screen";
  struct Use {
    const char* name;
    int plain, underscore;
    int pc_colour;
  };
  const Use uses[] = {
      {"blue", kBlue, kBlueUnderscore, 1},          {"green", kGreen, kGreenUnderscore, 2},
      {"turquoise", kTurquoise, kTurquoiseUnderscore, 3}, {"red", kRed, kRedUnderscore, 4},
      {"pink", kPink, kPinkUnderscore, 5},          {"yellow", kYellow, kYellowUnderscore, 6},
      {"white", kWhite, kWhiteUnderscore, 7},
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(u.name);
    // On black: the bright form of the colour, and its plain form for the underscored text.
    EXPECT_EQ(background(table[u.plain]), 0);
    EXPECT_EQ(foreground(table[u.plain]), u.pc_colour + 8);
    EXPECT_EQ(background(table[u.underscore]), 0);
    EXPECT_EQ(foreground(table[u.underscore]), u.pc_colour);
    // Reverse: the colour as background under black text, never the same colour twice.
    const uint8_t reverse = table[kReverseBlue + u.pc_colour - 1];
    EXPECT_EQ(background(reverse), u.pc_colour);
    EXPECT_NE(foreground(reverse), background(reverse));
  }
  EXPECT_EQ(table[kNonDisplayMapOption], '7');
  EXPECT_EQ(table[kStatusOption], '7');
  loader().cancel("qrv0attr");
}

}  // namespace
}  // namespace qrv
