#include <gtest/gtest.h>

#include <cstring>

#include "platform/loader/loader.h"

namespace qrv {
namespace {

TEST(Qrv0attr, FillsThePresetTableWithAGreenReverseForm) {
  uint8_t table[64];
  std::memset(table, 0xEE, sizeof table);
  uint8_t flag[2] = {0, 0};
  int32_t rc = -1;
  LoadStatus s = call_by_name("qrv0attr", &rc, flag, table);
  ASSERT_TRUE(s.ok()) << s.text;
  EXPECT_EQ(rc, 0);
  const uint8_t first[26] = {0x00, 0x00, 0x01, 0x09, 0x02, 0x0A, 0x03, 0x0B, 0x04,
                             0x0C, 0x05, 0x0D, 0x06, 0x0E, 0x07, 0x0F, 0x00, 0x10,
                             0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x07};
  EXPECT_EQ(std::memcmp(table, first, sizeof first), 0);
  EXPECT_EQ(table[40], '7');
  EXPECT_EQ(table[41], '7');
  for (int i = 26; i < 64; ++i) {
    if (i != 40 && i != 41) {
      EXPECT_EQ(table[i], 0) << i;
    }
  }
  loader().cancel("qrv0attr");
}

}  // namespace
}  // namespace qrv
