#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "global/records/anchor.h"
#include "global/lock.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"

namespace qrv {
namespace {

int32_t dump(GlobalRequestAnchor* anchor) {
  int32_t rc = -1;
  EXPECT_TRUE(call_by_name("QRVGDUMP", &rc, anchor).ok());
  loader().cancel("qrvgdump");
  return rc;
}

TEST(GrsDumpModule, MinimalAnchorGivesOneLinePerCall) {
  ScopedTempDir dir;
  GlobalRequestAnchor anchor{};  // header only, no area
  anchor.type = kAnchorType;
  anchor.length.set(kAnchorLength);
  std::memcpy(anchor.dump_code, "ABC\1    ", 8);
  EXPECT_EQ(dump(&anchor), 0);
  EXPECT_EQ(dump(&anchor), 0);
  EXPECT_EQ(anchor.dump_written, 2u);
  const std::string log = read_file("qrvgdump.log");
  const std::string pid = "pid=" + std::to_string(current_pid());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(pid + " code=\"ABC.    \" caller=\"........\" reason=0 kind=0 force=00 lock=free next=0\n"),
            std::string::npos)
      << log;
  struct stat st;
  ASSERT_EQ(stat("qrvgdump.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(GrsDumpModule, ShowsTheLockAndTheNextSlot) {
  ScopedTempDir dir;
  RegionFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  GlobalRequestAnchor* anchor = f.anchor();
  anchor->dump_reason = 8;
  anchor->dump_kind = 8;
  anchor->dump_force = 0xFF;
  f.area()->trace_table->next.set(77);
  ASSERT_EQ(lock_area(), 0u);
  EXPECT_EQ(dump(anchor), 0);
  ASSERT_EQ(unlock_area(), 0u);
  EXPECT_EQ(dump(anchor), 0);
  const std::string log = read_file("qrvgdump.log");
  EXPECT_NE(log.find("reason=8 kind=8 force=FF lock=held next=77\n"), std::string::npos) << log;
  EXPECT_NE(log.find("reason=8 kind=8 force=FF lock=free next=77\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qrv
