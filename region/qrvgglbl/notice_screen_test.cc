// The abend notice a dead task's terminal gets, drawn by the screen engine over a form: the
// message replaces the whole first row, and the keyboard is free afterwards.
#include <gtest/gtest.h>

#include <string>

#include "platform/bytes/bytes.h"
#include "region/qrvgglbl/global_loop.h"
#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

TEST(AbendNotice, ReplacesTheTitleRowAndLeavesTheKeyboardFree) {
  Rig<Engine<false>> rig;
  // A form as a task leaves it: a protected title across the first row, an input field.
  rig.run("5B\0"s + "\x11" + A(0) + "\x1D-" + std::string(25, ' ') + "DEMO - CUSTOMER VISITS" +
          "\x11" + A(82) + "\x1D-Customer:\x1D ");
  ASSERT_NE(rig.row(0).find("CUSTOMER VISITS"), std::string::npos);
  rig.run("1\0\0"s + "\x11" + A(82) + "x");  // a write without restore: the keyboard is locked
  ASSERT_NE(rig.engine->status_line().find(kMsgInhibit), std::string::npos);
  // The stream of the notice: sub-record 5 at +9, its length in 3 bytes, its bytes at +13.
  const uint8_t* sub = gglbl::kAbendNotice + 9;
  ASSERT_EQ(sub[0], 5);
  const uint32_t length = load_be24(sub + 1);
  rig.run(Bytes(sub + 4, sub + 4 + length));
  const std::string row = rig.row(0);
  // Column 0 holds the message field's attribute; the message, then blanks to the row's end.
  EXPECT_EQ(row.rfind(" ZJKC0006E Task process ended - transaction abended", 0), 0u) << row;
  EXPECT_EQ(row.find_first_not_of(' ', 51), std::string::npos) << "nothing of the title is left: " << row;
  EXPECT_EQ(rig.engine->status_line().find(kMsgInhibit), std::string::npos)
      << rig.engine->status_line();
  EXPECT_EQ(rig.engine->cursor_address(), 52u) << "the cursor in the field after the message";
  EXPECT_NE(rig.row(1).find("Customer:"), std::string::npos) << "the form below stays";
}

}  // namespace
}  // namespace qrv::enginetest
