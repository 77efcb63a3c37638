/*
 * Sends requests to an engine on a test rig and checks two side effects: the printer file written
 * under ZJDIR, and trace entries that depend on the area's switch.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

TEST(Print, StartPrinterPrintsTheScreenThroughQrvtprnt) {
  char dir[] = "/tmp/qrv_print_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZJDIR", dir, 1);
  Rig<Engine<false>> rig;
  rig.run("5H\0"s + "printed\x11" + A(80) + "row two");  // WCC 'H': X'08' start printer
  std::ifstream in(std::string(dir) + "/qrvtprnt.prt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // Seven letters and 73 blanks fill the 80 columns, the newline is at index 80, and so row two
  // starts at 81.
  EXPECT_EQ(text.substr(0, 81), "printed" + std::string(73, ' ') + "\n");
  EXPECT_EQ(text.substr(81, 8), "row two ");
  EXPECT_EQ(text.substr(text.size() - 2), "\f\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_TRUE(rig.host.traced("PRT-"));
  EXPECT_EQ(rig.engine->status_message(), "");  // printing ends by clearing the message
  unlink((std::string(dir) + "/qrvtprnt.prt").c_str());
  rmdir(dir);
  unsetenv("ZJDIR");
}

TEST(Trace, OnlyWhileTheTerminalTraceSwitchIsOn) {
  Rig<Engine<false>> rig;
  // Drops anything traced while the rig was set up, so the checks see only the requests below.
  rig.host.traces.clear();
  rig.area->terminal_trace = 0;
  rig.run("5B\0"s + "x");
  EXPECT_TRUE(rig.host.traces.empty());
  rig.area->terminal_trace = 1;
  rig.run("5B\0"s + "x");
  ASSERT_FALSE(rig.host.traces.empty());
  EXPECT_EQ(rig.host.traces[0].type, 0x97);
  EXPECT_TRUE(rig.host.traced("writ"));
}

}  // namespace
}  // namespace qrv::enginetest
