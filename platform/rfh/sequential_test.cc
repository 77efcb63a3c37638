// Line-sequential and record-sequential files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::TempDir;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file; the stream's destructor flushes and closes it, so the bytes are there
// for the next open.
void put_contents(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(LineSequentialTest, RecordsWithControlBytesComeBackWhole) {
  TempDir dir;
  std::string path = dir.at("export.lst");
  // The explicit length 15 keeps the NUL inside the first record, where a plain literal would end.
  // The empty record must survive as a line of its own.
  const std::vector<std::string> records = {
      std::string("kind\0with\nLF\rCR", 15), "trailing   ", "", std::string("\x1f\x0a\x0d", 3)};
  Block w(path, kLineSequential, 80);
  ASSERT_EQ(w.open(kOpenOutput), "00");
  for (const auto& r : records) ASSERT_EQ(w.put(r).op(kWrite), "00");
  EXPECT_EQ(w.op(kReadNext), "47");
  EXPECT_EQ(w.op(kRewrite), "48");
  ASSERT_EQ(w.close(), "00");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits, and the equality fails if the umask took away
  // any group permission.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Four lines, each ended by CR LF; bytes below X'20' escaped; trailing blanks dropped.
  EXPECT_EQ(contents(path), std::string("kind\0\0with\0\nLF\0\rCR\r\ntrailing\r\n\r\n\0\x1f\0\n\0\r\r\n",
                                        40));

  Block r(path, kLineSequential, 80);
  ASSERT_EQ(r.open(kOpenInput), "00");
  for (const auto& want : records) {
    ASSERT_EQ(r.op(kReadNext), "00");
    std::string got = r.area(80);
    // Trailing blanks are lost in the file, so the second record comes back with length 8 and the
    // area refilled to 80.
    std::string trimmed = want;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    EXPECT_EQ(got, trimmed + std::string(80 - trimmed.size(), ' '));  // padded to the maximum
    EXPECT_EQ(current_length(r.cb), trimmed.size());
  }
  EXPECT_EQ(r.op(kReadNext), "10");
  EXPECT_EQ(r.op(kWrite), "48");
  EXPECT_EQ(r.op(kReadRandom), "47");
  EXPECT_EQ(r.close(), "00");
}

TEST(LineSequentialTest, LongLinesAreCutAndLfAloneEndsALine) {
  TempDir dir;
  std::string path = dir.at("text.txt");
  // The first line is one byte over the maximum: byte 81 is dropped, and the next read must start
  // at "short", not at the leftover x. The last line has no terminator, yet still counts as a
  // record.
  put_contents(path, std::string(81, 'x') + "\r\nshort\nlast line without end");
  Block r(path, kLineSequential, 80);
  ASSERT_EQ(r.open(kOpenInput), "00");
  EXPECT_EQ(r.op(kReadNext), "04");
  EXPECT_EQ(r.area(80), std::string(80, 'x'));
  EXPECT_EQ(r.op(kReadNext), "00");
  EXPECT_EQ(r.record(), "short");
  EXPECT_EQ(r.op(kReadNext), "00");
  EXPECT_EQ(r.record(), "last line without end");
  EXPECT_EQ(r.op(kReadNext), "10");
}

TEST(RecordSequentialTest, LengthPrefixedRecordsAndATruncatedTail) {
  TempDir dir;
  std::string path = dir.at("qrvdumpa.rec");
  Block w(path, kRecordSequential, 4096);
  ASSERT_EQ(w.open(kOpenOutput), "00");
  std::string big(4096, 'B');
  // NUL and LF would be escaped in a line-sequential file; here they are stored raw, so the size
  // checked below is exactly 5 + 4100 = 4105 bytes.
  big[0] = '\0';
  big[4095] = '\n';
  ASSERT_EQ(w.put("1").op(kWrite), "00");
  ASSERT_EQ(w.put(big).op(kWrite), "00");
  EXPECT_EQ(w.put("").op(kWrite), "44");
  ASSERT_EQ(w.close(), "00");
  EXPECT_EQ(contents(path).size(), 4u + 1 + 4 + 4096);

  Block r(path, kRecordSequential, 4096);
  ASSERT_EQ(r.open(kOpenInput), "00");
  ASSERT_EQ(r.op(kReadNext), "00");
  EXPECT_EQ(r.record(), "1");
  ASSERT_EQ(r.op(kReadNext), "00");
  EXPECT_EQ(r.record(), big);
  EXPECT_EQ(r.op(kReadNext), "10");
  ASSERT_EQ(r.close(), "00");

  // A writer killed in the middle of its last record.
  std::string c = contents(path);
  // Leaves 4095 bytes: the first record's 5, then a length of 4096 followed by only 4086 bytes, so
  // the second read comes up short.
  put_contents(path, c.substr(0, c.size() - 10));
  ASSERT_EQ(r.open(kOpenInput), "00");
  EXPECT_EQ(r.op(kReadNext), "00");
  EXPECT_EQ(r.op(kReadNext), "30");
  ASSERT_EQ(r.close(), "00");
  // A short maximum cuts a record.
  Block small(path, kRecordSequential, 1000);
  put_contents(path, c);
  ASSERT_EQ(small.open(kOpenInput), "00");
  EXPECT_EQ(small.op(kReadNext), "00");
  // Of 4096 bytes 1000 are kept and 3096 skipped, which puts the following read at the end of the
  // file rather than inside the record.
  EXPECT_EQ(small.op(kReadNext), "04");
  EXPECT_EQ(small.record(), big.substr(0, 1000));
  EXPECT_EQ(small.op(kReadNext), "10");
}

TEST(RecordSequentialTest, AnExclusiveOutputOpenKeepsOthersOut) {
  TempDir dir;
  std::string path = dir.at("qrvcd.lck");
  Block first(path, kRecordSequential, 16), second(path, kRecordSequential, 16);
  first.cb.exclusive = 1;
  second.cb.exclusive = 1;
  ASSERT_EQ(first.open(kOpenOutput), "00");
  // An flock belongs to the open, not to the process, so the second open conflicts although both
  // blocks live in one process; closing the first releases it.
  EXPECT_EQ(second.open(kOpenOutput), "9D");
  EXPECT_EQ(first.close(), "00");
  EXPECT_EQ(second.open(kOpenOutput), "00");
  EXPECT_EQ(second.close(), "00");
  // Input of a missing sequential file: "35", nothing made.
  Block missing(dir.at("none.txt"), kLineSequential, 80);
  EXPECT_EQ(missing.open(kOpenInput), "35");
  struct stat st;
  EXPECT_NE(::stat(dir.at("none.txt").c_str(), &st), 0);
}

}  // namespace
}  // namespace qrv::rfh
