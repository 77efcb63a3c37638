// The upgrade rule: which positions each older version gets, the stamp, and the records it
// leaves alone (current and newer versions, other types).
#include "resource/rdfile/rd_upgrade.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "global/calls/rd_records.h"

namespace qrv::rd {
namespace {

// Every byte apart from type, version and level is the filler 0x5a, which no default equals, so a
// position the upgrade wrote can be told from one it left alone.
struct Record {
  uint8_t b[kRdArea];
  Record(uint8_t type, uint16_t version) {
    std::memset(b, 0x5a, sizeof b);
    b[8] = type;
    store_be16(b + 77, version);
    // The level starts at 0, which differs from the levels 1 and 2 expected after an upgrade, so a
    // missing stamp shows.
    store_be16(b + 79, 0);
  }
};

bool all(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

TEST(RdUpgrade, SitPositionsByVersion) {
  struct Case {
    uint16_t version;
    bool row1787, row1794;  // cleared
  } cases[] = {{0, true, true}, {1, false, true}, {2, false, false}};
  for (const Case& c : cases) {
    Record r(kSit, c.version);
    ASSERT_TRUE(upgrade_record(r.b)) << c.version;
    EXPECT_EQ(all(r.b + 1787, 7, 0), c.row1787) << c.version;
    // Checked from both sides: a row that was only partly cleared is neither all 0 nor all 0x5a,
    // and the first check alone would let it pass as not cleared.
    EXPECT_EQ(all(r.b + 1787, 7, 0x5a), !c.row1787) << c.version;
    EXPECT_EQ(all(r.b + 1794, 7, 0), c.row1794) << c.version;
    EXPECT_EQ(all(r.b + 1794, 7, 0x5a), !c.row1794) << c.version;
    EXPECT_EQ(r.b[1752], 0);
    EXPECT_EQ(r.b[1753], 0);
    EXPECT_EQ(r.b[1810], 0);
    EXPECT_EQ(r.b[1811], 0x40);
    EXPECT_EQ(load_be16(r.b + 77), 3);
    EXPECT_EQ(load_be16(r.b + 79), 2);
    // The second row ends at 1800 (1794 + 7 - 1) and the next default is at 1810, which leaves the
    // nine bytes 1801 to 1809.
    EXPECT_TRUE(all(r.b + 1801, 9, 0x5a));  // positions between the rows stay
  }
}

TEST(RdUpgrade, FileRecordOfVersionZero) {
  Record r(kFile, 0);
  ASSERT_TRUE(upgrade_record(r.b));
  // The eight positions 401 to 408 in order; the bytes at 400 and 409 are checked below to show
  // that nothing is written on either side.
  const uint8_t want[8] = {0, 0, 0, 'A', 'A', 0, 0, 0};
  EXPECT_EQ(std::memcmp(r.b + 401, want, 8), 0);
  EXPECT_EQ(load_be16(r.b + 77), 1);
  EXPECT_EQ(load_be16(r.b + 79), 1);
  EXPECT_EQ(r.b[400], 0x5a);
  EXPECT_EQ(r.b[409], 0x5a);
}

TEST(RdUpgrade, CurrentNewerAndOtherRecordsStayAsTheyAre) {
  // The last two have version 0, so only their type keeps them from being upgraded.
  std::vector<Record> left = {Record(kSit, 3), Record(kSit, 4), Record(kFile, 1), Record(kFile, 7),
                              Record(kTransaction, 0), Record(kGroup, 0)};
  for (Record& r : left) {
    Record before = r;
    EXPECT_FALSE(is_older_layout(r.b));
    EXPECT_FALSE(upgrade_record(r.b));
    apply_upgrade_defaults(r.b);
    EXPECT_EQ(std::memcmp(before.b, r.b, kRdArea), 0) << int(r.b[8]);
  }
}

}  // namespace
}  // namespace qrv::rd
