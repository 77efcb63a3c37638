/*
 * Checks the mapping from counter value to id, the skipping of values without a letter, and that
 * ids drawn by several processes at once stay distinct. The mapping is tested on bare numbers; the
 * other tests need a region because the counter lives in its area.
 */
#include "outside/qrvtinit/terminal_id.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <set>
#include <string>
#include <vector>

#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"

namespace qrv {
namespace {

std::string id_of(uint32_t c) {
  char id[4];
  return terminal_id_of(c, id) ? std::string(id, 4) : "none";
}

TEST(TerminalId, CounterValuesGiveLetterAndDigits) {
  EXPECT_EQ(id_of(1), "A000");
  EXPECT_EQ(id_of(26), "Z000");
  EXPECT_EQ(id_of(27), "a000");
  EXPECT_EQ(id_of(52), "z000");
  EXPECT_EQ(id_of(53), "none");
  EXPECT_EQ(id_of(54), "A001");
  EXPECT_EQ(id_of(53 * 999 + 1), "A999");
  EXPECT_EQ(id_of(53 * 1000 + 1), "A000");  // the digits wrap at 1000
}

TEST(TerminalId, NextIdSkipsValuesWithoutALetter) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  // The next step makes 53, which has no letter, so one call uses up both 53 and 54.
  fx.area()->terminal_id_counter.set(52);
  char id[4];
  next_terminal_id(fx.area(), id);
  EXPECT_EQ(std::string(id, 4), "A001");
  EXPECT_EQ(fx.area()->terminal_id_counter.get(), 54u);
  next_terminal_id(fx.area(), id);
  EXPECT_EQ(std::string(id, 4), "B001");
}

// Processes taking ids at once never get the same one.
TEST(TerminalId, ProcessesTakingIdsAtOnceGetNoDuplicate) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  constexpr int kProcesses = 4, kEach = 1000;
  // The mapping is shared so that the parent sees what the children write. The children fill
  // separate slices and need no lock among themselves.
  auto* ids = static_cast<char*>(mmap(nullptr, kProcesses * kEach * 4, PROT_READ | PROT_WRITE,
                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(ids, MAP_FAILED);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(fork_child([&, p] {
      for (int i = 0; i < kEach; ++i) next_terminal_id(fx.area(), ids + (p * kEach + i) * 4);
      return 0;
    }));
  for (pid_t c : children) EXPECT_EQ(wait_child(c, 20000), 0);
  std::set<std::string> seen;
  for (int i = 0; i < kProcesses * kEach; ++i) seen.insert(std::string(ids + i * 4, 4));
  // 4000 ids use up about 4077 counter values, far fewer than the 53000 after which ids repeat, so
  // a smaller set would mean that two processes drew the same value.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kEach));
  munmap(ids, kProcesses * kEach * 4);
}

}  // namespace
}  // namespace qrv
