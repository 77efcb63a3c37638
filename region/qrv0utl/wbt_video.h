// The text-mode video service behind WBTVIDEO, over a substitutable video device.
#pragma once

#include <cstdint>

#include "platform/video/video.h"
#include "global/calls/qrv0utl.h"

namespace qrv::utl {

// Runs WBTVIDEO function `function` on `block` with `video`. `mode` is the library's mode
// block: the queries fill it, the mode sets start from it (so the resolutions stay as the
// last query left them). Any function but 1, 2 and 3, and a mode code whose adapter
// condition fails, touch neither the block nor the screen.
void wbt_video(Video& video, VideoMode& mode, uint8_t function, VideoBlock* block);

}  // namespace qrv::utl
