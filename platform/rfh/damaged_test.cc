// Damaged files: a stored record whose length its file does not allow is answered "30" by
// every read, never copied into the caller's area, and logged with the file's name.
#include <gtest/gtest.h>
#include <sqlite3.h>


#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::TempDir;

// The reason texts in kDamages spell out these two limits, so a change here has to be carried over
// there.
constexpr uint16_t kMin = 6;
constexpr uint16_t kMax = 20;

// Sets the stored bytes of the record at `position` through SQLite, as a damaged copy would.
void damage(const std::string& path, int64_t position, const std::string& sql_value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The value goes in as an SQL expression, so SQLite evaluates zeroblob(21) to 21 bytes instead
  // of storing that text.
  std::string sql = "UPDATE records SET data = " + sql_value +
                    " WHERE position = " + std::to_string(position);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  // An UPDATE that matches no row also succeeds; the count proves that the record was there and
  // was changed.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

std::string message_log(const TempDir& dir) { return testing::read_text(dir.at("qrvmsg.log")); }

struct Damage {
  const char* what;
  const char* value;  // SQL expression of the stored bytes
  const char* reason;  // in the log line
};

// Both sides of the allowed 6 to 20 bytes: 21 is the first length past the top, and X'' is an
// empty blob, not NULL.
const Damage kDamages[] = {
    {"far over the maximum", "zeroblob(1000000)", "1000000 bytes, over the maximum 20"},
    {"one over the maximum", "zeroblob(21)", "21 bytes, over the maximum 20"},
    {"cut to one byte", "X'31'", "1 bytes, under the minimum 6"},
    {"empty", "X''", "0 bytes, under the minimum 6"},
};

TEST(DamagedFileTest, AnIndexedRecordOfAWrongLengthIsAnIOErrorForEveryRead) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    std::string path = dir.at("KSDS01");
    // The prime key is the first two bytes and the alternate key the byte after them: "20bB2x" is
    // found by "20" or by "b".
    ASSERT_EQ(testing::create_file(path, kIndexed, kMin, kMax, {0, 2}, {{2, 1, true}}, false), "00");
    {
      Block b(path, kIndexed, kMax);
      ASSERT_EQ(b.open(), "00");
      // The second write gets position 2, the one damaged below and named in the expected log
      // line, so the order of these records matters.
      for (const char* r : {"10aA1x", "20bB2x", "30cC3x"}) ASSERT_EQ(b.put(r).op(kWrite), "00") << r;
      ASSERT_EQ(b.close(), "00");
    }
    damage(path, 2, d.value);
    Block b(path, kIndexed, kMax);
    ASSERT_EQ(b.open(), "00");
    const std::string sentinel(kMax, '#');
    struct Read {
      const char* what;
      uint16_t op;
      const char* area;
      uint16_t key;
      const char* before = nullptr;  // a start first
    };
    // Each read is aimed at record "20": the forward browse starts not less than "15", the
    // backward one not greater than "25", so the next record in either direction is the damaged
    // one.
    const Read reads[] = {
        {"random by the prime key", kReadRandom, "20", 0},
        {"random with lock", kReadRandomLock, "20", 0},
        {"browse forward", kReadNext, "15", 0, "start"},
        {"browse backward", kReadPrevious, "25", 0, "start"},
        {"by the alternate key", kReadRandom, "  b", 1},
    };
    for (const Read& r : reads) {
      SCOPED_TRACE(r.what);
      // Padding to the full area wipes what the previous read's checks left there.
      b.put(std::string(r.area) + std::string(kMax - std::strlen(r.area), ' ')).key_of_reference(r.key);
      if (r.before != nullptr) {
        ASSERT_EQ(b.op(r.op == kReadPrevious ? kStartNotGreater : kStartNotLess), "00");
      }
      // From here a byte copied by the failing read shows up, since no stored byte is '#'. The
      // same goes for the length, set to 0 first.
      b.put(sentinel);
      set_current_length(&b.cb, 0);
      std::string expected = sentinel;
      // A random read takes its key from the area, so the key has to overlay the sentinel: for
      // "20" the area must stay "20" followed by 18 '#'.
      if (r.before == nullptr) {
        b.key_at(0, r.area);
        expected.replace(0, std::strlen(r.area), r.area);
      }
      EXPECT_EQ(b.op(r.op), "30");
      EXPECT_EQ(b.area(kMax), expected) << "nothing is copied";
      EXPECT_EQ(current_length(b.cb), 0);
    }
    // The intact records still read, and the record read with lock was not left locked.
    EXPECT_EQ(b.key_of_reference(0).put("10").op(kReadRandom), "00");
    EXPECT_EQ(b.record(), "10aA1x");
    EXPECT_EQ(b.put("30").op(kReadRandom), "00");
    std::string log = message_log(dir);
    EXPECT_NE(log.find("ZJRF0001E File " + path + " is damaged: the record at position 2 is " +
                       d.reason),
              std::string::npos)
        << log;
    EXPECT_EQ(b.close(), "00");
  }
}

TEST(DamagedFileTest, ARelativeRecordOfAWrongLengthIsAnIOError) {
  TempDir dir;
  std::string path = dir.at("RRDS01");
  ASSERT_EQ(testing::rfhcreate({path, "-oRELATIVE", "-x20"}), 0);
  {
    Block b(path, kRelative, kMax);
    ASSERT_EQ(b.open(), "00");
    // Without -n the minimum length equals the maximum, so the record has to fill all 20 bytes.
    ASSERT_EQ(b.put(std::string(kMax, '5')).number(5).op(kWrite), "00");
    ASSERT_EQ(b.close(), "00");
  }
  // For this file the stored position is the relative number, so position 5 is record 5.
  damage(path, 5, "zeroblob(100000)");
  Block b(path, kRelative, kMax);
  ASSERT_EQ(b.open(), "00");
  EXPECT_EQ(b.number(5).op(kReadRandom), "30");
  // Record 5 is the sole record, so a start at 1 lands on it. The start itself succeeds; the
  // length is answered by the read that follows.
  EXPECT_EQ(b.number(1).op(kStartNotLess), "00");
  EXPECT_EQ(b.op(kReadNext), "30");
  EXPECT_NE(message_log(dir).find("is 100000 bytes, over the maximum 20"), std::string::npos);
  EXPECT_EQ(b.close(), "00");
}

TEST(DamagedFileTest, AMetaRowOutOfRangeIsRefusedNotWrapped) {
  struct Case {
    const char* what;
    const char* set;
  };
  // Several of these would look plausible if cut to the field's width: 65537 and 65540 become 1
  // and 4 in 16 bits, 258 becomes 2 in 8 bits, and 4294967296 becomes 0 in 32 bits, which is the
  // intact key offset.
  const Case cases[] = {
      {"minimum past 16 bits", "min_length = 65537, max_length = 65540"},
      {"negative maximum", "max_length = -1"},
      {"organisation past 8 bits", "organisation = 258"},
      {"key offset past 32 bits", "keys = '4294967296,2,0'"},
      {"signed key length", "keys = '0,-2,0'"},
      {"blank in the keys", "keys = ' 0,2,0'"},
      {"empty key group", "keys = '0,2,0;'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.at("KSDS01");
    ASSERT_EQ(testing::create_file(path, kIndexed, kMin, kMax, {0, 2}, {}, false), "00");
    {
      Block b(path, kIndexed, kMax);
      // Shows that the later "39" comes from the changed meta row alone.
      EXPECT_EQ(b.open(), "00") << "intact before the damage";
      EXPECT_EQ(b.close(), "00");
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, (std::string("UPDATE meta SET ") + c.set).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Block b(path, kIndexed, kMax);
    EXPECT_EQ(b.open(), "39");
  }
}

}  // namespace
}  // namespace qrv::rfh
