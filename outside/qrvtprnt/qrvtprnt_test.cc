/*
 * Calls the print program by name through the loader and compares the file it leaves, byte for
 * byte, with the expected text. The error cases look at two results: the status of the call itself
 * and the number the program returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/loader/loader.h"

namespace qrv {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Qrvtprnt, AppendsTheScreenAsLinesAndAFormFeed) {
  char dir[] = "/tmp/qrvtprnt_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZJDIR", dir, 1);
  // 0x0A must become a blank and not a line break, while 0xE9 must pass unchanged.
  const uint8_t chars[8] = {'a', 0x00, 0x0A, 'b', 0xE9, 0x1F, 'c', 'd'};
  const uint8_t size[2] = {0, 8}, columns[2] = {0, 4};
  // The second round shows that the file is appended to, not replaced.
  for (int round = 0; round < 2; ++round) {
    int32_t rc = -1;
    LoadStatus s = call_by_name("qrvtprnt", &rc, nullptr, chars, size, columns);
    ASSERT_TRUE(s.ok()) << s.text;
    EXPECT_EQ(rc, 0);
    loader().cancel("qrvtprnt");
  }
  std::string one = "a  b\n\xE9 cd\n\f\n";
  std::string path = std::string(dir) + "/qrvtprnt.prt";
  EXPECT_EQ(read_file(path), one + one);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(Qrvtprnt, ReportsAnUnwritableDirectory) {
  setenv("ZJDIR", "/nonexistent/qrvtprnt", 1);
  const uint8_t chars[1] = {'a'}, size[2] = {0, 1}, columns[2] = {0, 1};
  int32_t rc = 0;
  ASSERT_TRUE(call_by_name("qrvtprnt", &rc, nullptr, chars, size, columns).ok());
  // Opening for append can create the file but not its directory.
  EXPECT_EQ(rc, ENOENT);
  unsetenv("ZJDIR");
  EXPECT_EQ(call_by_name("qrvtprnt", &rc, nullptr, chars, size, columns).code, 0u);
  EXPECT_EQ(rc, EINVAL);
}

}  // namespace
}  // namespace qrv
