// qrv0msg loaded by name from the build's lib/, with the shipped message file or files of
// the test's own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "global/calls/msgblock.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"

namespace qrv::msg {
namespace {

namespace fs = std::filesystem;

// Every message key the system's programs name.
const char* const kAllKeys[] = {
    "AM0001", "AM0002", "AM0005", "AM0006", "AM0009", "AM0010", "AM0011", "CD0008", "CD0011",
    "CD0013", "CD0022", "CD0023", "CD0025", "CD0026", "CD0050", "CD0051", "CD0052", "CD0053",
    "CD0054", "CD0100", "CD0101", "CD0102", "CD0103", "CD0110", "CD0111", "CD0112", "CD0113",
    "CD0114", "CD0115", "CD0116", "CD0120", "CD0122", "CD0123", "CD0124", "CD0126", "CD0127",
    "CD0128", "CD0129", "CD0130", "CD0131", "CD0132", "CD0133", "CD0141", "CD0142", "CD0151",
    "CD0152", "CD0153", "CD0154", "CD0155", "CD0156", "CD0157", "CD0158", "CD0159", "CD0160",
    "CD0161", "CD1001", "CD1002", "CD1003", "CD1004", "CD1011", "CD1012", "CD1013", "CD1014",
    "CD1015", "CD1016", "CD1017", "CD1018", "CL0020", "CL0021", "CL0022", "CL0023", "CL0024",
    "CS1100", "CS1101", "CS1102", "CS1103", "CS1104", "CS1105", "CS1106", "CS1107", "CS1108",
    "CS1109", "CS1110", "CS1111", "CS1112", "CS1113", "CS1114", "CS1115", "CS1116", "CS1131",
    "CS1132", "CS1133", "CS1134", "CS1135", "CS1136", "CS1137", "CS1138", "CS3001", "CS3002",
    "FD0001", "FD0002", "FD0003", "FD0004", "FD0005", "FD0006", "KC0000", "KC0001", "KC0002",
    "KC0003", "KC0004", "KC0005", "OP0000", "OP0001", "OP0002", "OP0003", "PC0000", "RF0001", "RF0002", "SE0001",
    "SE0005", "SI1000", "SI1800", "SI1802", "SI1803", "SI1804", "SI1805", "SI1806", "SI1807",
    "SI1808", "SI1812", "SI1813", "SI1814", "SI1815", "SI1816", "SI1817", "SI1818", "SI1840",
    "SI1842", "SI1843", "SI1844", "SI1845", "SI1846", "SI1847", "SI1848", "SI1851", "SI2000",
    "SI2001", "SI2002", "SI2003", "SI2004", "SP0001", "SP0002", "SP0010", "SP0011", "SP0012",
    "SP0013", "ST0002", "ST0003", "ST0004", "ST0005", "ST0006", "ST0007", "ST0008", "ST0009",
    "ST0010", "ST0011",
};

// Fixture giving each test a fresh directory in ZJDIR and one message block that the helpers fill
// in. The usual order is to open the message file, set the key, inserts and switches, then call
// kMgGetMsg. The block persists between calls within a test, so whatever a test does not reset
// carries over into its next call.
class MsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrv0msg_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZJDIR", root_.c_str(), 1);
    unsetenv("ZJMSGF");
    // Blanks go in first because this fill also covers the insert pointers and the insert count.
    // Left blank, the count would read as X'2020', which is 8224 inserts.
    std::memset(&block_, ' ', sizeof block_);
    for (int i = 0; i < 4; ++i) block_.inserts[i] = areas_[i];
    for (int i = 4; i < 16; ++i) block_.inserts[i] = nullptr;
    std::memset(areas_, 0, sizeof areas_);
    store_be16(block_.insert_count, 0);
    int32_t rc = -1;
    // Naming the module without a block only loads it. ZJDIR is already set by then, and ZJMSGF is
    // cleared so that a file named by an earlier test is not picked up.
    ASSERT_TRUE(call_by_name(kQrv0Msg, &rc).ok());  // the load call
  }
  void TearDown() override { fs::remove_all(root_); }

  int32_t call(const char* entry) {
    // Starts nonzero so that a call which never stores a return code is not taken for success.
    int32_t rc = -1;
    EXPECT_TRUE(call_by_name(entry, &rc, &block_).ok()) << entry;
    return rc;
  }
  // Takes a key of exactly six characters, two letters and four digits, and copies it without a
  // NUL.
  void id(const char* key) {
    std::memcpy(block_.letters, key, 2);
    std::memcpy(block_.number, key + 2, 4);
  }
  // Each character of the argument is a switch number from 0 to 9, so "69" turns on 6 and 9. The
  // other switches go back to blank, so nothing is left on from an earlier call.
  void switches(const char* on) {
    std::memset(block_.switches, ' ', 10);
    for (const char* p = on; *p; ++p) switch_at(block_, *p - '0') = '1';
  }
  // Inserts are numbered from 1, and only 1 to 4 have an area here. The count rises to the highest
  // number used and is not lowered again, so a shorter set of inserts later in the same test still
  // carries the old count.
  void insert(int n, const char* text) {
    // An insert of kInsertSize characters fills its area with no NUL.
    std::memset(areas_[n - 1], 0, kInsertSize);
    std::memcpy(areas_[n - 1], text, std::min(std::strlen(text), kInsertSize));
    if (load_be16(block_.insert_count) < n) store_be16(block_.insert_count, static_cast<uint16_t>(n));
  }
  // The length comes from the block, so the text does not have to end in a NUL.
  std::string returned() { return std::string(block_.text, load_be16(block_.text_length)); }
  // A file that does not exist reads as an empty string, which then fails the caller's comparison.
  std::string file(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_;
  MsgBlock block_;
  char areas_[4][kInsertSize];
};

TEST_F(MsgTest, ShippedFileHoldsEveryKey) {
  ASSERT_EQ(call(kMgOpenFileRO), 0);
  switches("6");
  for (const char* key : kAllKeys) {
    id(key);
    EXPECT_EQ(call(kMgGetMsg), 0) << key;
    EXPECT_EQ(returned().substr(0, 8), std::string("ZJ") + key) << key;
  }
  // A key the file does not hold must give a nonzero return code, otherwise the loop above would
  // prove nothing.
  id("ZZ9999");
  EXPECT_NE(call(kMgGetMsg), 0);
}

TEST_F(MsgTest, InsertsAndReturnedText) {
  ASSERT_EQ(call(kMgOpenFileRO), 0);
  id("CD0120");
  insert(1, "R1");
  insert(2, "01234");
  switches("6");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(call(kMgGetMsg), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(returned(), "ZJCD0120I Region R1 started, region-global process 01234");
}

TEST_F(MsgTest, InsertIsNeverReadPastItsArea) {
  ASSERT_EQ(call(kMgOpenFileRO), 0);
  id("CD0157");
  std::memset(areas_[0], 'x', kInsertSize);  // no NUL in the area
  // The second area follows the first directly in memory, so a read past the first insert would
  // show up as y characters in the text.
  std::memset(areas_[1], 'y', kInsertSize);
  store_be16(block_.insert_count, 1);
  switches("6");
  ASSERT_EQ(call(kMgGetMsg), 0);
  EXPECT_EQ(returned(), "ZJCD0157E QKN error: " + std::string(32, 'x'));
}

// An operator message carries its text as a fifth insert, longer than an insert area.
TEST_F(MsgTest, OperatorTextIsTheFifthInsertShownWhole) {
  ASSERT_EQ(call(kMgOpenFileRO), 0);
  std::string piece;
  for (int i = 0; i < 10; ++i) piece += "word" + std::to_string(i) + " of the operator ";
  // Each of the ten pieces is 22 characters, so the 220 are cut to 113, ending in "wor" of the
  // sixth piece. That is far more than the 32 characters an insert area holds.
  piece.resize(113);
  std::string with_nul = piece;
  for (const char* key : {"OP0000", "OP0001", "OP0002", "OP0003"}) {
    id(key);
    insert(1, "");
    insert(2, "USER1");
    insert(3, "T001");
    insert(4, "OPMS");
    // The fifth insert has no area in the fixture, so its pointer is set by hand and the count
    // raised to 5 below. The insert helper would index past areas_ if asked for number 5.
    block_.inserts[4] = with_nul.data();
    store_be16(block_.insert_count, 5);
    switches("6");
    ASSERT_EQ(call(kMgGetMsg), 0) << key;
    std::string text = returned();
    EXPECT_NE(text.find(piece), std::string::npos) << text;
    EXPECT_NE(text.find("USER1"), std::string::npos) << text;
    EXPECT_NE(text.find("T001"), std::string::npos) << text;
    EXPECT_NE(text.find("OPMS"), std::string::npos) << text;
  }
  // The string goes out of scope with the test, so the block must not keep pointing at it.
  block_.inserts[4] = nullptr;
}

TEST_F(MsgTest, ControlBytesAreShownAsQuestionMarks) {
  ASSERT_EQ(call(kMgOpenFileRO), 0);
  id("CD0157");
  // Carriage return, line feed and X'7F' each become one question mark, so the pair in the middle
  // gives two and the message stays on one line.
  insert(1, "a\r\nb\x7f");
  switches("69");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(call(kMgGetMsg), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ZJCD0157E QKN error: a??b?\n");
}

TEST_F(MsgTest, LogOnlyWritesNothingOnTheConsole) {
  ASSERT_EQ(call(kMgOpenFileRO), 0);
  id("ST0005");
  insert(1, "REGION1");
  switches("7");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(call(kMgGetMsg), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::string log = file("qrvmsg.log");
  // Only the part from the process number on is compared; whatever the log line holds before it is
  // left open.
  EXPECT_NE(log.find(" " + std::to_string(getpid()) + " ZJST0005I Region REGION1 shutdown started\n"),
            std::string::npos)
      << log;
}

TEST_F(MsgTest, SubstituteMessages) {
  setenv("ZJMSGF", (root_ + "/none.txt").c_str(), 1);
  EXPECT_NE(call(kMgOpenFileRO), 0);
  switches("9");
  // Blanks the letters and the number in one go, which relies on the number following the letters
  // directly in the block. The first message built therefore shows only "ZJ" and its insert.
  std::memset(block_.letters, ' ', 6);
  insert(1, "Message file missing.");
  ::testing::internal::CaptureStdout();
  call(kMgBuildErrMsg);
  id("ST0002");
  insert(1, "REGION1");
  // The get must fail after the failed open and print nothing itself; the captured output holds
  // just the two lines from kMgBuildErrMsg.
  EXPECT_NE(call(kMgGetMsg), 0);
  call(kMgBuildErrMsg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ZJ Message file missing.\nZJST0002E REGION1\n");
}

TEST_F(MsgTest, MalformedLinesFailTheOpen) {
  // Each entry breaks one rule of the line format. The last holds a line feed, so it writes two
  // lines that are well formed but repeat a key.
  const char* bad[] = {"CD010 I short", "cd0100 I lower", "CD0100 X bad severity",
                       "CD0100I no blank", "CD01000 I five digits", "CD0100 I a\nCD0100 I twice"};
  std::string path = root_ + "/m.txt";
  setenv("ZJMSGF", path.c_str(), 1);
  for (const char* line : bad) {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the open reads it.
    std::ofstream(path) << "# ok\n\nCD0101 I fine\n" << line << "\n";
    EXPECT_NE(call(kMgOpenFileRO), 0) << line;
  }
  // The same comment, blank line and key without a bad line must open, which shows that the
  // failures came from the bad lines and that a failed open does not block a later one.
  std::ofstream(path) << "# ok\n\nCD0101 I fine %1\n";
  ASSERT_EQ(call(kMgOpenFileRO), 0);
  id("CD0101");
  insert(1, "x");
  switches("6");
  ASSERT_EQ(call(kMgGetMsg), 0);
  EXPECT_EQ(returned(), "ZJCD0101I fine x");
}

TEST_F(MsgTest, ConcurrentLoggersKeepEveryLineWhole) {
  constexpr int kProcs = 4, kLines = 500;
  pid_t kids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      int32_t rc = 0;
      // Each child opens the message file for itself. Exit status 2 reports a failed open to the
      // parent, since a failed assertion in a child would not reach it.
      if (!call_by_name(kMgOpenFileRO, &rc, &block_).ok() || rc != 0) _exit(2);
      id("CD0157");
      std::string text(28, static_cast<char>('a' + p));
      insert(1, text.c_str());
      switches("7");
      for (int i = 0; i < kLines; ++i) call_by_name(kMgGetMsg, &rc, &block_);
      // Leaves without returning from the test body; otherwise the child would run TearDown,
      // deleting the shared directory, and carry on with the test program.
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  std::istringstream in(file("qrvmsg.log"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    size_t at = line.find("ZJCD0157E QKN error: ");
    ASSERT_NE(at, std::string::npos) << line;
    // The fixed part of the message is 21 characters long. What follows must be 28 copies of one
    // letter, so text mixed in from another child, or a cut line, is caught.
    std::string tail = line.substr(at + 21);
    ASSERT_EQ(tail.size(), 28u) << line;
    ASSERT_EQ(tail, std::string(28, tail[0])) << line;
  }
  // The children do not check their return codes, so a lost message shows up only here, as fewer
  // than 2000 lines.
  EXPECT_EQ(count, kProcs * kLines);
}

}  // namespace
}  // namespace qrv::msg
