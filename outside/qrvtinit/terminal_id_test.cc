#include "outside/qrvtinit/terminal_id.h"

#include <gtest/gtest.h>

#include <string>

#include "outside/regionbuild/region_fixture.h"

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
  fx.area()->terminal_id_counter.set(52);
  char id[4];
  next_terminal_id(fx.area(), id);
  EXPECT_EQ(std::string(id, 4), "A001");
  EXPECT_EQ(fx.area()->terminal_id_counter.get(), 54u);
  next_terminal_id(fx.area(), id);
  EXPECT_EQ(std::string(id, 4), "B001");
}

}  // namespace
}  // namespace qrv
