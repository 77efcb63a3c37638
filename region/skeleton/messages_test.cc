/*
 * Runs the message routines against the real message module and compares console output, returned
 * text and the log file. Each fixture test has a fresh directory named in ZJDIR, where the log is
 * then looked for, so no test sees another's lines. Console output is captured from before open,
 * because a missing message file is reported there.
 */
#include "region/skeleton/messages.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qrv::skel {
namespace {

namespace fs = std::filesystem;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skeleton_msg.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZJDIR", root_.c_str(), 1);
    // The first test sets this variable for the whole process, and the later ones must not inherit
    // it.
    unsetenv("ZJMSGF");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string log() {
    std::ifstream in(root_ + "/qrvmsg.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root_;
};

TEST_F(MessagesTest, MissingFileGivesOneLineThenSubstitutes) {
  // Must come after SetUp, which removes the variable, and before open, which needs the file.
  setenv("ZJMSGF", (root_ + "/missing.txt").c_str(), 1);
  Messages m("ST");
  ::testing::internal::CaptureStdout();
  m.load();
  m.open();
  m.set("0002", {"REGION1"});
  m.show();
  m.set("0002", {"REGION1"});
  // Adds nothing to the console, so the expected output has the REGION1 line once, from show.
  m.log_only();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ZJ Message file missing.\nZJST0002E REGION1\n");
  EXPECT_NE(log().find("ZJST0002E REGION1\n"), std::string::npos);
}

TEST_F(MessagesTest, RoutesAndReturnedText) {
  Messages m("CD");
  m.load();
  ::testing::internal::CaptureStdout();
  m.open();
  m.set(120, {"R1", "04711"});
  // Without the console switch the text only comes back; message 120 is therefore absent from the
  // captured output.
  std::string text = m.text();
  m.set(100, {});
  std::string shown = m.text(true);
  m.set(13, {});
  m.show_and_log();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ZJCD0100I Console daemon started\nZJCD0013E Console daemon already running\n");
  EXPECT_EQ(text, "ZJCD0120I Region R1 started, region-global process 04711");
  EXPECT_EQ(shown, "ZJCD0100I Console daemon started");
  EXPECT_NE(log().find("ZJCD0013E Console daemon already running\n"), std::string::npos);
  // text(true) sets switches 6 and 9 but not 7, so message 100 reaches the console and not the
  // log.
  EXPECT_EQ(log().find("CD0100"), std::string::npos);
}

TEST_F(MessagesTest, ConfigurationStatusReport) {
  Messages m("CD");
  m.load();
  ::testing::internal::CaptureStdout();
  m.open();
  // 1842 + 2 - 1 gives message 1843, with the detail as 0012.
  config_status_report(m, 2, 12, "SI", 1842);
  // Status 3 gives 1844 and takes no detail, so the 2 does not show.
  config_status_report(m, 3, 2, "SI", 1842);
  // Another first number moves the range: 1802 + 7 - 1 gives 1808.
  config_status_report(m, 7, 28, "SI", 1802);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "ZJSI1843E Bad line 0012 in a configuration file\n"
            "ZJSI1844E Configuration file not found\n"
            "ZJSI1808E Error 0028 writing a configuration file\n");
  // The report printed under SI, and the program's own letters must be back.
  EXPECT_EQ(std::string(m.letters(), 2), "CD");
  EXPECT_NE(log().find("ZJSI1843E"), std::string::npos);
}

TEST(FourDigits, Table) {
  EXPECT_EQ(Messages::four_digits(0), "0000");
  EXPECT_EQ(Messages::four_digits(137), "0137");
  EXPECT_EQ(Messages::four_digits(-999), "0999");
  EXPECT_EQ(Messages::four_digits(123456), "3456");
}

}  // namespace
}  // namespace qrv::skel
