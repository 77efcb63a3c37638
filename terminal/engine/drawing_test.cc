/*
 * Runs write requests through an engine and compares what lands on the test screen: attributes,
 * characters and the status line, at several screen sizes. The typed suite repeats every test for
 * the single-byte and the double-byte build, which must draw these streams alike. Screen rows and
 * columns count from 0, engine positions from 1.
 */
#include <gtest/gtest.h>

#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

template <typename T>
class Drawing : public testing::Test {};
using Builds = testing::Types<Engine<false>, Engine<true>>;
TYPED_TEST_SUITE(Drawing, Builds);

TYPED_TEST(Drawing, FieldAttributesThroughTheColourTable) {
  Rig<TypeParam> rig;
  // Attributes sit in columns 0, 3, 6, 9 and 12. '8' has value 0x38: protected, numeric and
  // intensified. The literal is split before the 8 because the hex escape would take it as a
  // further digit.
  rig.run("5B\0"s + "\x1D uu\x1D" "8ww\x10\x02\xC0\x38\x42\xF2rr\x1D<nn\x10\x02\xC0 \x41\xF2vv");
  const uint8_t* t = rig.colours;
  EXPECT_EQ(rig.screen.attr_at(0, 1), t[5]);   // unprotected normal
  EXPECT_EQ(rig.screen.attr_at(0, 4), t[15]);  // protected intensified
  EXPECT_EQ(rig.screen.attr_at(0, 7), t[9]);   // the same with colour X'F2'
  EXPECT_EQ(rig.screen.attr_at(0, 3), t[15]);  // attribute positions
  EXPECT_EQ(rig.screen.attr_at(0, 10), t[38]); // non-display
  EXPECT_EQ(rig.screen.attr_at(0, 13), t[18]); // reverse green (X'20' in the table)
  EXPECT_EQ(rig.row(0).substr(0, 15), " uu ww rr    vv");
}

TYPED_TEST(Drawing, StatusLineRowAndModes) {
  Rig<TypeParam> own;  // 25 physical rows: a status row of its own, always shown
  EXPECT_EQ(own.engine->status_row(), 24);
  EXPECT_EQ(own.engine->status_mode(), 0);
  // WCC ' ' has value 0, without the restore bit, so the inhibit message shows; 'B' has value 2,
  // which is that bit, and clears it.
  own.run("5 \0"s);
  EXPECT_EQ(own.row(24).substr(0, 13), "INHIBIT INPUT");
  EXPECT_EQ(own.row(24).substr(75, 4), "T001");
  own.run("5B\0"s);
  EXPECT_EQ(own.row(24).substr(0, 13), "             ");
  EXPECT_EQ(own.row(24).substr(75, 4), "T001");

  Rig<TypeParam> overlay(24, 80, 24, 80);  // 24 rows: overlays row 23 only with a message
  EXPECT_EQ(overlay.engine->status_row(), 23);
  EXPECT_EQ(overlay.engine->status_mode(), 2);
  // Address 1840 is 23 x 80, the first column of row 23, so the message covers this text until it
  // is cleared.
  overlay.run("5 \0"s + "\x11" + A(1840) + "last row");
  EXPECT_EQ(overlay.row(23).substr(0, 13), "INHIBIT INPUT");
  overlay.run("1B\0"s);
  EXPECT_EQ(overlay.row(23).substr(0, 8), "last row");
}

TYPED_TEST(Drawing, LargeScreensDropRowsBelow4096Positions) {
  Rig<TypeParam> rig(60, 80, 61, 80);
  // 51 x 80 = 4080 stays below 4096; one more row would make 4160.
  EXPECT_EQ(rig.engine->rows(), 51);
  EXPECT_EQ(rig.engine->size(), 4080);
  EXPECT_EQ(rig.tb.rows(), 51);
  EXPECT_EQ(rig.engine->status_row(), 51);
  // Address 4079 is the last position, so 'Y' wraps to position 1.
  rig.run("5B\0"s + "\x11" + A(4079) + "ZY");
  EXPECT_EQ(rig.engine->received(4080), 'Z');
  EXPECT_EQ(rig.engine->received(1), 'Y');
}

TYPED_TEST(Drawing, ControlBytesDoNotShiftARow) {
  Rig<TypeParam> rig;
  rig.run("5B\0"s + "a\x0A" "b\x0D" "c\x19" "d\x0C" "e\x01" "f\x7F" "g");
  EXPECT_EQ(rig.row(0).substr(0, 13), "a b c d e\x01" "f\x7F" "g");  // the device blanks these
  EXPECT_EQ(rig.engine->received(2), 0x0A);
  EXPECT_EQ(rig.engine->displayed(2), ' ');
}

TYPED_TEST(Drawing, ExecSideScreenSize) {
  TerminalBlock tb{};
  exec_side_screen_size(&tb, 24, 80);
  EXPECT_EQ(tb.rows(), 24);
  EXPECT_EQ(tb.second_rows(), 23);
  EXPECT_EQ(tb.columns(), 80);
  exec_side_screen_size(&tb, 44, 80);
  EXPECT_EQ(tb.rows(), 43);
  EXPECT_EQ(tb.second_rows(), 43);
}

}  // namespace
}  // namespace qrv::enginetest
