/*
 * Drives wbt_video against a FakeVideo whose results can be set to fail and which counts calls and
 * keeps the last mode request. Tables of cases cover the query and the set by code, and single
 * tests cover the byte narrowing, the set from the block and the unknown functions. Whole blocks
 * are compared with memcmp, so a stray write to a field that should stay is caught too.
 */
#include "region/qrv0utl/wbt_video.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qrv::utl {
namespace {

// The 9s and 99s are values no query case expects, so a field the query forgets to fill shows up
// as a mismatch.
VideoBlock block_of(uint8_t adapter, uint8_t colour, uint8_t code) {
  VideoBlock b{};
  b.adapter = adapter;
  b.colour = colour;
  b.mode_type = 9;
  b.colour_bits = 9;
  b.rows = 99;
  b.columns = 99;
  b.mode_code = code;
  return b;
}

// One device state and the block it must give. In the second case a monochrome display still
// yields type 1 with 4 colour bits, because these come from the device's mode and not from the
// display type.
struct QueryCase {
  uint16_t adapter_type;
  uint16_t display_type;
  int32_t config_result;
  int32_t mode_result;
  VideoBlock want;  // mode_code is left alone
};

TEST(WbtVideoQuery, FillsTheBlockFromConfigurationAndMode) {
  const QueryCase cases[] = {
      // VGA, colour display, 80x25 colour text
      {kAdapterVideoGraphicsArray, 1, kVideoOk, kVideoOk, {6, 1, 1, 4, 25, 80, 7}},
      // enhanced graphics doubles to 4; monochrome display
      {kAdapterEnhancedGraphics, 0, kVideoOk, kVideoOk, {4, 0, 1, 4, 25, 80, 7}},
      // monochrome adapter and get mode failing: 0, 0, 25 rows, 80 columns
      {kAdapterMonochrome, 0, kVideoOk, kVideoNoScreen, {0, 0, 0, 0, 25, 80, 7}},
      // colour graphics stays 1; get mode failing on it gives 1, 4
      {kAdapterColourGraphics, 1, kVideoOk, kVideoNoScreen, {1, 1, 1, 4, 25, 80, 7}},
      // configuration failing: adapter 1, colour 1
      {kAdapterVideoGraphicsArray, 1, kVideoNoScreen, kVideoNoScreen, {1, 1, 1, 4, 25, 80, 7}},
  };
  for (const QueryCase& c : cases) {
    FakeVideo video;
    video.config.adapter_type = c.adapter_type;
    video.config.display_type = c.display_type;
    video.config_result = c.config_result;
    video.mode_result = c.mode_result;
    VideoMode lib_mode{};
    // Code 7 goes in and must come out as 7, since the query does not write mode_code.
    VideoBlock b = block_of(0xee, 0xee, 7);
    wbt_video(video, lib_mode, kVideoQuery, &b);
    EXPECT_EQ(std::memcmp(&b, &c.want, sizeof b), 0)
        << "adapter " << c.adapter_type << ": got " << int(b.adapter) << "," << int(b.colour)
        << "," << int(b.mode_type) << "," << int(b.colour_bits) << "," << int(b.rows) << ","
        << int(b.columns);
    EXPECT_EQ(video.set_mode_calls, 0);
  }
}

// The block holds one byte for each size: 0x184 (388) columns become 0x84 (132), and 0x132 (306)
// rows become 0x32 (50).
TEST(WbtVideoQuery, RowsAndColumnsAreTheLowBytes) {
  FakeVideo video;
  video.mode.columns = 0x184;  // 388
  video.mode.rows = 0x132;
  VideoMode lib_mode{};
  VideoBlock b = block_of(0, 0, 0);
  wbt_video(video, lib_mode, kVideoQuery, &b);
  EXPECT_EQ(b.columns, 0x84);
  EXPECT_EQ(b.rows, 0x32);
}

// `calls` tells a refused first try from a direct hit: code 3 with 33 rows refused makes two
// requests, and the sizes expected are those of the second.
struct SetCase {
  uint8_t adapter;
  uint8_t colour;
  uint8_t code;
  uint16_t refused_rows;    // 0: nothing refused
  int calls;                // set_mode calls expected
  uint16_t columns, rows;   // of the last call
};

TEST(WbtVideoSetByCode, ChoosesTheModeByCodeAndAdapter) {
  const SetCase cases[] = {
      {0, 0, 1, 0, 1, 40, 13},   // 13 rows, not 25
      {6, 1, 2, 0, 1, 80, 25},
      {4, 1, 3, 0, 1, 80, 33},
      {4, 1, 3, 33, 2, 80, 43},  // code 3 refused: as code 4
      {6, 1, 3, 33, 2, 80, 50},
      {1, 1, 3, 0, 0, 0, 0},     // adapter below 4: nothing
      {4, 0, 4, 0, 1, 80, 43},
      {6, 1, 4, 0, 1, 80, 50},
      {1, 1, 4, 0, 0, 0, 0},
      {6, 1, 5, 0, 1, 132, 28},
      {4, 1, 5, 0, 0, 0, 0},     // code 5 on enhanced graphics changes nothing
      {6, 1, 6, 0, 0, 0, 0},     // unknown code
      {6, 1, 0, 0, 0, 0, 0},
  };
  for (const SetCase& c : cases) {
    FakeVideo video;
    video.refused_rows[0] = c.refused_rows;
    VideoMode lib_mode{};
    // 720 stands only in lib_mode, so finding it in the request proves that the request began as a
    // copy of the library's mode.
    lib_mode.horizontal_resolution = 720;
    VideoBlock b = block_of(c.adapter, c.colour, c.code);
    const VideoBlock before = b;
    wbt_video(video, lib_mode, kVideoSetByCode, &b);
    SCOPED_TRACE(testing::Message() << "adapter " << int(c.adapter) << " code " << int(c.code));
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    EXPECT_EQ(video.set_mode_calls, c.calls);
    // Without a call there is no request to look at, and the sizes in such a case mean nothing.
    if (c.calls == 0) continue;
    EXPECT_EQ(video.last_set_request.columns, c.columns);
    EXPECT_EQ(video.last_set_request.rows, c.rows);
    EXPECT_EQ(video.last_set_request.type, c.colour ? 1 : 0);
    EXPECT_EQ(video.last_set_request.colour_bits, c.colour ? 4 : 0);
    EXPECT_EQ(video.last_set_request.horizontal_resolution, 720);
  }
}

TEST(WbtVideoSetFromBlock, SetsTheModeTheBlockDescribes) {
  FakeVideo video;
  VideoMode lib_mode{};
  VideoBlock b = block_of(6, 1, 0);
  b.mode_type = 1;
  b.colour_bits = 4;
  b.rows = 43;
  b.columns = 80;
  wbt_video(video, lib_mode, kVideoSetFromBlock, &b);
  ASSERT_EQ(video.set_mode_calls, 1);
  EXPECT_EQ(video.last_set_request.rows, 43);
  EXPECT_EQ(video.last_set_request.columns, 80);
  EXPECT_EQ(video.last_set_request.type, 1);
  EXPECT_EQ(video.last_set_request.colour_bits, 4);
}

TEST(WbtVideo, OtherFunctionsTouchNothing) {
  // The values just below and just above the known functions, and the largest a uint8_t holds.
  for (uint8_t function : {0, 4, 255}) {
    FakeVideo video;
    VideoMode lib_mode{};
    VideoBlock b = block_of(6, 1, 2);
    const VideoBlock before = b;
    wbt_video(video, lib_mode, function, &b);
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    EXPECT_EQ(video.get_config_calls + video.get_mode_calls + video.set_mode_calls, 0);
  }
}

}  // namespace
}  // namespace qrv::utl
