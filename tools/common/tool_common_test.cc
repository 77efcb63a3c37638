/*
 * Checks the exact wording and spacing of the shared message lines, and the joining and cutting of
 * arguments. The set-up check is tested through captured standard output because it prints its
 * line; the other cases compare returned values.
 */
#include "tools/common/tool_common.h"

#include <gtest/gtest.h>

#include "platform/bytes/bytes.h"

namespace qrv::tools {
namespace {

TEST(ToolCommon, FileErrorLineShowsALeadingZeroAsABlank) {
  const uint8_t st[2] = {'3', '5'};
  EXPECT_EQ(file_error_line(9, st), "File error - result =  9 status = 35");
  EXPECT_EQ(file_error_line(12, st), "File error - result = 12 status = 35");
  EXPECT_EQ(file_error_line(0, st), "File error - result =  0 status = 35");
}

TEST(ToolCommon, ConfigurationStatusTexts) {
  EXPECT_EQ(config_error_line(2, 12), "Configuration file error : Invalid tag found");
  EXPECT_EQ(config_status_text(1, 0), "Region not found");
  EXPECT_EQ(config_status_text(7, 5), "File write error");
  EXPECT_EQ(config_error_line(9, 4), "Configuration file error : status 9 detail 4");
  EXPECT_EQ(config_status_text(0, 3), "status 0 detail 3");
}

TEST(ToolCommon, CommandParamJoinsAndCuts) {
  std::string long_word(300, 'x');
  char a0[] = "p", a1[] = "/a", a2[] = "", a3[] = "-Rb";
  char* argv[] = {a0, a1, a2, a3, long_word.data()};
  // An argc of 4 leaves the long word out. The empty argument adds no second blank, so the text is
  // 2 + 1 + 3 = 6 characters.
  CommandParam p = command_param(4, argv, 254);
  EXPECT_EQ(param_text(p), "/a -Rb");
  EXPECT_EQ(load_be16(p.length), 6);
  // With the 300-character word the joined text would be 307 long, so the cut at 255 takes effect.
  p = command_param(5, argv, 255);
  EXPECT_EQ(param_text(p).size(), 255u);
}

TEST(ToolCommon, SetupCheckPassesZeroAndNamesKnownCodes) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(setup_check(0), 0);
  EXPECT_EQ(setup_check(12), 12);
  EXPECT_EQ(setup_check(99), 99);
  std::string out = testing::internal::GetCapturedStdout();
  // The known text has 34 characters and is padded to 60; code 99 has no text of its own. Code 0
  // prints nothing.
  EXPECT_EQ(out, "setup error: " + std::string("Invalid region directory specified") +
                     std::string(60 - 34, ' ') + "\nsetup error: " + std::string(60, ' ') + "\n");
}

}  // namespace
}  // namespace qrv::tools
