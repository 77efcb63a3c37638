// Positions: starts, next and previous, deletes of the current record, the end, duplicates.
#include <gtest/gtest.h>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::TempDir;

// Records "10".."40": prime key at 0 (2 bytes), alternate key with duplicates at 2 (1 byte).
class PositionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::create_file(path_, kIndexed, 3, 20, {0, 2}, {{2, 1, true}}), "00");
    ASSERT_EQ(b_.open(), "00");
    for (const char* r : {"10a", "20b", "30a", "40b"}) ASSERT_EQ(write(r).substr(0, 1), "0");
  }
  std::string write(const std::string& r) { return b_.put(r).op(kWrite); }
  // The prime key of the record read; "end" for status "10", else the status.
  std::string read(uint16_t op) {
    std::string s = b_.op(op);
    if (s == "10") return "end";
    if (s != "00" && s != "02") return s;
    return b_.record().substr(0, 2);
  }
  std::string start(uint16_t op, const std::string& key, uint16_t key_number = 0) {
    b_.key_at(key_number == 0 ? 0 : 2, key).key_of_reference(key_number);
    return b_.op(op);
  }

  TempDir dir_;
  std::string path_ = dir_.at("POS");
  Block b_{path_, kIndexed, 20};
};

TEST_F(PositionsTest, StartsThenNextAndPrevious) {
  struct Case {
    uint16_t start;
    const char* key;
    const char* start_status;
    uint16_t first;
    const char* first_result;
    uint16_t second;
    const char* second_result;
  } cases[] = {
      {kStartEqual, "20", "00", kReadNext, "20", kReadNext, "30"},
      {kStartEqual, "20", "00", kReadPrevious, "20", kReadPrevious, "10"},
      {kStartEqual, "25", "23", kReadNext, "46", kReadPrevious, "46"},
      {kStartNotLess, "25", "00", kReadNext, "30", kReadNext, "40"},
      {kStartNotLess, "25", "00", kReadPrevious, "30", kReadPrevious, "20"},
      {kStartNotLess, "20", "00", kReadNext, "20", kReadPrevious, "10"},
      {kStartGreater, "20", "00", kReadNext, "30", kReadPrevious, "20"},
      {kStartGreater, "25", "00", kReadPrevious, "30", kReadNext, "40"},
      {kStartGreater, "40", "23", kReadNext, "46", kReadNext, "46"},
      {kStartLess, "25", "00", kReadNext, "20", kReadNext, "30"},
      {kStartLess, "20", "00", kReadPrevious, "10", kReadPrevious, "end"},
      {kStartLess, "10", "23", kReadPrevious, "46", kReadNext, "46"},
      {kStartNotGreater, "20", "00", kReadNext, "20", kReadNext, "30"},
      {kStartNotGreater, "\xff\xff", "00", kReadPrevious, "40", kReadPrevious, "30"},
      {kStartNotGreater, "05", "23", kReadNext, "46", kReadNext, "46"},
  };
  for (const auto& c : cases) {
    std::string what = std::to_string(c.start) + " " + c.key;
    EXPECT_EQ(start(c.start, c.key), c.start_status) << what;
    EXPECT_EQ(read(c.first), c.first_result) << what;
    EXPECT_EQ(read(c.second), c.second_result) << what;
  }
}

TEST_F(PositionsTest, TheEndThenNoPosition) {
  ASSERT_EQ(start(kStartNotLess, "40"), "00");
  EXPECT_EQ(read(kReadNext), "40");
  EXPECT_EQ(read(kReadNext), "end");
  EXPECT_EQ(b_.op(kReadNext), "46");
  EXPECT_EQ(b_.op(kReadPrevious), "46");
  ASSERT_EQ(start(kStartNotLess, "10"), "00");
  EXPECT_EQ(read(kReadPrevious), "10");
  EXPECT_EQ(read(kReadPrevious), "end");
  EXPECT_EQ(b_.op(kReadNext), "46");
  // A random read that finds nothing leaves no position either.
  EXPECT_EQ(start(kStartNotLess, "10"), "00");
  b_.put("15");
  EXPECT_EQ(b_.op(kReadRandom), "23");
  EXPECT_EQ(b_.op(kReadNext), "46");
}

TEST_F(PositionsTest, ChangesLeaveThePosition) {
  b_.put("20");
  ASSERT_EQ(read(kReadRandom), "20");
  ASSERT_EQ(b_.put("20").op(kDelete), "00");  // the current record
  EXPECT_EQ(read(kReadNext), "30");           // its successor
  EXPECT_EQ(read(kReadPrevious), "10");
  EXPECT_EQ(write("25c"), "00");              // after 10: next is now 25
  EXPECT_EQ(read(kReadNext), "25");
  EXPECT_EQ(b_.put("25z").op(kRewrite), "00");
  EXPECT_EQ(read(kReadNext), "30");
  // Every operation that handles a record sets the record position: a write too.
  ASSERT_EQ(write("35a"), "02");
  uint32_t written = record_position(b_.cb);
  ASSERT_EQ(read(kReadNext), "35");  // written after the current record
  ASSERT_EQ(read(kReadNext), "40");
  set_record_position(&b_.cb, written);
  EXPECT_EQ(read(kReadPosition), "35");
  EXPECT_EQ(read(kReadNext), "40");  // X'FAC9' moved the position to the record
}

TEST_F(PositionsTest, DuplicatesComeInWriteOrder) {
  ASSERT_EQ(write("05a"), "02");  // a duplicate alternate key made
  // Key 1 order: a: 10, 30, 05 (write order), then b: 20, 40.
  ASSERT_EQ(start(kStartEqual, "a", 1), "00");
  std::vector<std::pair<std::string, std::string>> seen;
  for (;;) {
    std::string s = b_.op(kReadNext);
    if (s != "00" && s != "02") break;
    seen.emplace_back(b_.record().substr(0, 2), s);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"10", "02"}, {"30", "02"}, {"05", "00"}, {"20", "02"}, {"40", "00"}};
  EXPECT_EQ(seen, want);

  // Backwards through the duplicates.
  ASSERT_EQ(start(kStartNotGreater, "a", 1), "00");
  EXPECT_EQ(read(kReadPrevious), "05");
  EXPECT_EQ(read(kReadPrevious), "30");
  EXPECT_EQ(read(kReadPrevious), "10");

  // A rewrite that changes the duplicate key puts the record last among the new value's;
  // one that keeps it keeps its place.
  ASSERT_EQ(b_.put("20a").op(kRewrite), "00");
  ASSERT_EQ(b_.put("30a").op(kRewrite), "00");
  b_.key_at(2, "a").key_of_reference(1);
  EXPECT_EQ(read(kReadRandom), "10");
  EXPECT_EQ(read(kReadNext), "30");
  EXPECT_EQ(read(kReadNext), "05");
  EXPECT_EQ(read(kReadNext), "20");
  EXPECT_EQ(b_.op(kReadNext), "00");
  EXPECT_EQ(b_.record().substr(0, 2), "40");
}

}  // namespace
}  // namespace qrv::rfh
