/*
 * Plays a screen from public fields: a test sets the results beforehand and reads counters,
 * requests and written text afterwards. Calls are recorded before any failure is returned, so
 * refused ones show up too.
 */
#include "platform/video/video.h"

namespace qrv {

int32_t FakeVideo::get_config(VideoConfig* out) {
  ++get_config_calls;
  if (config_result != kVideoOk) return config_result;
  *out = config;
  return kVideoOk;
}

int32_t FakeVideo::get_mode(VideoMode* out) {
  ++get_mode_calls;
  if (mode_result != kVideoOk) return mode_result;
  // Copied field by field so that the caller's resolutions survive, as the interface requires.
  out->type = mode.type;
  out->colour_bits = mode.colour_bits;
  out->columns = mode.columns;
  out->rows = mode.rows;
  return kVideoOk;
}

int32_t FakeVideo::set_mode(const VideoMode& m) {
  ++set_mode_calls;
  last_set_request = m;
  if (set_result != kVideoOk) return set_result;
  for (uint16_t rows : refused_rows) {
    if (rows == 0) break;
    if (rows == m.rows) return kVideoModeRefused;
  }
  mode = m;
  return kVideoOk;
}

int32_t FakeVideo::write_at(uint16_t row, uint16_t column, const std::string& text) {
  written.push_back({row, column, text});
  return kVideoOk;
}

int32_t FakeVideo::clear() {
  ++clear_calls;
  return kVideoOk;
}

}  // namespace qrv
