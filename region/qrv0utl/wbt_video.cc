/*
 * Answers three requests about the text mode: one fills the block from the device, the other two
 * turn the block into a mode request for the device. Each request starts as a copy of the caller's
 * `mode`, so fields not overwritten here keep what the last successful query left there. The
 * caller is not told whether the device took the mode.
 */
#include "region/qrv0utl/wbt_video.h"

namespace qrv::utl {
namespace {

void query(Video& video, VideoMode& mode, VideoBlock* block) {
  VideoConfig config;
  if (video.get_config(&config) == kVideoOk) {
    uint16_t type = config.adapter_type;
    // Types 0 and 1 stay, higher ones double: 2 becomes 4 and 3 becomes 6, the values set_by_code
    // compares with.
    block->adapter = static_cast<uint8_t>(type >= 2 ? type * 2 : type);
    block->colour = config.display_type != 0 ? 1 : 0;
  } else {
    block->adapter = 1;
    block->colour = 1;
  }
  if (video.get_mode(&mode) == kVideoOk) {
    block->mode_type = mode.type;
    block->colour_bits = mode.colour_bits;
    block->rows = static_cast<uint8_t>(mode.rows & 0xff);
    block->columns = static_cast<uint8_t>(mode.columns & 0xff);
  } else {
    // Needs the adapter settled above. Adapter 0 falls back to type 0 without colour bits, any
    // other to type 1 with 4.
    bool mono = block->adapter == 0;
    block->mode_type = mono ? 0 : 1;
    block->colour_bits = mono ? 0 : 4;
    block->rows = 25;
    block->columns = 80;
  }
}

int32_t set_text_mode(Video& video, VideoMode& mode, const VideoBlock& block, uint16_t columns,
                      uint16_t rows) {
  VideoMode want = mode;
  want.type = block.colour ? 1 : 0;
  want.colour_bits = block.colour ? 4 : 0;
  want.columns = columns;
  want.rows = rows;
  return video.set_mode(want);
}

void set_by_code(Video& video, VideoMode& mode, const VideoBlock& block) {
  const uint8_t adapter = block.adapter;
  switch (block.mode_code) {
    case 1:
      set_text_mode(video, mode, block, 40, 13);
      return;
    case 2:
      set_text_mode(video, mode, block, 80, 25);
      return;
    case 3:
      // A refused 33-row mode goes on as code 4, so adapter 4 ends with 43 rows and a higher one
      // with 50.
      if (adapter < 4) return;
      if (set_text_mode(video, mode, block, 80, 33) == kVideoOk) return;
      [[fallthrough]];
    case 4:
      if (adapter < 4) return;
      set_text_mode(video, mode, block, 80, adapter == 4 ? 43 : 50);
      return;
    case 5:
      if (adapter == 6) set_text_mode(video, mode, block, 132, 28);
      return;
    default:
      return;
  }
}

void set_from_block(Video& video, VideoMode& mode, const VideoBlock& block) {
  VideoMode want = mode;
  want.type = block.mode_type;
  want.colour_bits = block.colour_bits;
  want.rows = block.rows;
  want.columns = block.columns;
  video.set_mode(want);
}

}  // namespace

void wbt_video(Video& video, VideoMode& mode, uint8_t function, VideoBlock* block) {
  switch (function) {
    case kVideoQuery:
      query(video, mode, block);
      break;
    case kVideoSetByCode:
      set_by_code(video, mode, *block);
      break;
    case kVideoSetFromBlock:
      set_from_block(video, mode, *block);
      break;
    default:
      break;
  }
}

}  // namespace qrv::utl
