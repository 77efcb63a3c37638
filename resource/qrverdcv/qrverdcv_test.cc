// QRVERDCV on a real qrvdrcnv, called by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "global/calls/rd_records.h"
#include "resource/rdfile/test_dir.h"

namespace qrv::rd {
namespace {

// Drives the conversion-table module by name with a record area and control block kept in one
// Caller, so what one call leaves there is input to the next. The Cnv fixture writes five records
// for two owners into a new file, closes it and reopens it for update before each test checks
// results, owners and type bytes. The last test stands outside the fixture because it needs a file
// with other attributes. Cancelling the module afterwards keeps one test's loaded state out of the
// next.
struct Caller {
  uint8_t area[kCvArea] = {};
  DefCb cb = {};
  uint8_t call(uint8_t fn, uint16_t level = kCvLevel) {
    cb.function = fn;
    store_be16(cb.level, level);
    int32_t rc = -1;
    LoadStatus st = call_by_name("qrverdcv.dll", &rc, area, &cb);
    EXPECT_TRUE(st.ok()) << st.text;
    return cb.result;
  }
  // Sets the key: owner (group, type 2, name), conversion type, sequence numbers.
  void key(const char* group, const char* name, uint8_t type, uint16_t seq1 = 0) {
    // Cleared first so that no byte of an earlier record stays in the key or in the data a write
    // stores.
    std::memset(area, 0, sizeof area);
    RdKey k = make_key(group, kTransaction, name);
    std::memcpy(area, k.bytes, kRdKeyLen);
    area[17] = type;
    store_be16(area + 18, seq1);
  }
  std::string owner() const { return text_of(as<RdHeader>(area).name); }
};

class Cnv : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZJRDTP", dir_.c_str(), 1);
    setenv("ZJDIR", dir_.c_str(), 1);
    ASSERT_EQ(c_.call(kCreateFile), kDone);
    // Owner A: header and a type-3 table; owner B: header, types 2 and 4.
    struct R { const char* name; uint8_t type; uint16_t seq; } recs[] = {
        {"A", 1, 0}, {"A", 3, 1}, {"B", 1, 0}, {"B", 2, 1}, {"B", 4, 2}};
    for (const auto& r : recs) {
      c_.key("G1", r.name, r.type, r.seq);
      ASSERT_EQ(c_.call(kWrite), kDone) << r.name << int(r.type);
    }
    // Closed and reopened so the tests run on an update open of an existing file, not on the open
    // that creation leaves.
    ASSERT_EQ(c_.call(kClose), kDone);
    ASSERT_EQ(c_.call(kOpenUpdate), kDone);
  }
  void TearDown() override {
    c_.call(kClose);
    loader().cancel("qrverdcv.dll");
  }
  Caller c_;
  TestDir tmp_{"qrverdcv_test"};
  // Must stay below tmp_: members are initialised in declaration order and this one reads
  // tmp_.path().
  std::string dir_ = tmp_.path();
};

TEST_F(Cnv, Functions) {
  struct Step { uint8_t fn; const char* owner; uint8_t type; uint16_t level; uint8_t result; const char* want; uint8_t want_type; } steps[] = {
      {kReadKey, "A", 1, 3, kWrongLevel, "", 0},       // the definition file's level
      {kNextOwner, "A", 1, 0, kDone, "B", 1},
      {kNextOwner, "B", 2, 0, kNotFound, "", 0},       // B is the last owner
      {kPrevOwnerHeader, "B", 1, 0, kDone, "A", 1},    // from B's first record: A's header
      {kPrevOwnerHeader, "A", 1, 0, kNotFound, "", 0},
      {kReadNextGroup, "A", 1, 0, kUnknownFunction, "", 0},
      {kReadKey, "B", 4, 0, kNotFound, "", 0},         // sequence numbers are part of the key
  };
  for (const auto& s : steps) {
    c_.key("G1", s.owner, s.type);
    EXPECT_EQ(c_.call(s.fn, s.level), s.result) << int(s.fn) << s.owner;
    if (s.result == kDone) {
      EXPECT_EQ(c_.owner(), s.want);
      EXPECT_EQ(c_.area[17], s.want_type);
    }
  }
  // Type 6 is outside the 1 to 5 that CvTraits::valid_type accepts; the read afterwards shows that
  // nothing was stored.
  c_.key("G1", "C", 6);
  EXPECT_EQ(c_.call(kWrite), kFailed);
  c_.key("G1", "C", 6);
  EXPECT_EQ(c_.call(kReadKey), kNotFound);
}

TEST_F(Cnv, FirstGroupStartsAtTheSameRecordWhateverWasRead) {
  const char* before[][2] = {{"A", "\1"}, {"B", "\4"}};
  for (auto& b : before) {
    // The sequence must match the stored key: B's type 4 was written with 2, A's header with 0.
    c_.key("G1", b[0], static_cast<uint8_t>(b[1][0]), b[1][0] == 4 ? 2 : 0);
    ASSERT_EQ(c_.call(kReadKey), kDone);
    std::memset(c_.area, 0x7a, kCvKeyLen);  // stale key bytes
    ASSERT_EQ(c_.call(kFirstGroup), kDone);
    EXPECT_EQ(c_.owner(), "A");
    EXPECT_EQ(c_.area[17], 1);
  }
}

TEST_F(Cnv, RewriteTakesTheLastLengthOnlyForTheSameRecord) {
  c_.key("G1", "A", 3, 1);
  ASSERT_EQ(c_.call(kReadKey), kDone);
  EXPECT_EQ(c_.call(kRewrite), kDone);
  c_.key("G1", "B", 2, 1);
  // The last record read is still A's type 3, so its length is not used for B, although B's record
  // exists.
  EXPECT_EQ(c_.call(kRewrite), kFailed);
}

}  // namespace
}  // namespace qrv::rd

namespace qrv::rd {
namespace {

TEST(CnvFile, AttributesOfAnotherFileAreRefused) {
  TestDir tmp("qrverdcv_attr");
  const std::string& dir = tmp.path();
  setenv("ZJRDTP", dir.c_str(), 1);
  setenv("ZJDIR", dir.c_str(), 1);
  std::string path = dir + "/qrvdrcnv";
  rfh::Attributes a;
  a.name = path.c_str();
  a.min_length = 77;  // the resource-definition file's sizes
  a.max_length = 4096;
  a.prime.length = 22;
  a.recoverable = false;
  ASSERT_EQ(rfh::create(&a), 0) << a.message;
  Caller c;
  EXPECT_EQ(c.call(kOpenRead), kFailed);
  EXPECT_EQ(c.cb.version_flag, 1);
  // The refused file still occupies the path, so creation reports it and does not replace it.
  EXPECT_EQ(c.call(kCreateFile), kFileExists);
  loader().cancel("qrverdcv.dll");
}

}  // namespace
}  // namespace qrv::rd
