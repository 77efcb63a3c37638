// Text-mode video of the screen behind standard output: configuration, current mode, set
// mode. An interface so that WBTVIDEO can run over FakeVideo in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qrv {

// Return codes.
inline constexpr int32_t kVideoOk = 0;
inline constexpr int32_t kVideoNoScreen = 436;   // standard output is no terminal
inline constexpr int32_t kVideoModeRefused = 355;  // the mode cannot be set

// Adapter types of the configuration.
inline constexpr uint16_t kAdapterMonochrome = 0;
inline constexpr uint16_t kAdapterColourGraphics = 1;
inline constexpr uint16_t kAdapterEnhancedGraphics = 2;
inline constexpr uint16_t kAdapterVideoGraphicsArray = 3;

struct VideoConfig {
  uint16_t adapter_type = 0;  // kAdapter...
  uint16_t display_type = 0;  // 0 monochrome display, else colour
  uint32_t memory_size = 0;   // bytes of video memory
};

struct VideoMode {
  uint8_t type = 0;         // 0 monochrome text, 1 colour text
  uint8_t colour_bits = 0;  // 0, or 4 for 16 colours
  uint16_t columns = 0;
  uint16_t rows = 0;
  uint16_t horizontal_resolution = 0;  // not known on a terminal: left as given
  uint16_t vertical_resolution = 0;
};

class Video {
 public:
  virtual ~Video() = default;

  // Fills `*out` with the configuration of the screen. kVideoNoScreen when standard output
  // is no terminal (`*out` unchanged).
  virtual int32_t get_config(VideoConfig* out) = 0;

  // Fills type, colour bits, columns and rows of `*out` with the current mode; the
  // resolutions are left as they are. kVideoNoScreen when there is no screen (`*out`
  // unchanged).
  virtual int32_t get_mode(VideoMode* out) = 0;

  // Sets the mode `mode` describes (rows and columns; type and colour bits are accepted as
  // given). Returns kVideoOk, kVideoModeRefused when the screen cannot take that mode,
  // kVideoNoScreen when there is none. A refusal changes nothing on the screen.
  virtual int32_t set_mode(const VideoMode& mode) = 0;

  // Writes `text` at `row` and `column` (1-based) of the screen and leaves the cursor after
  // it. Without a terminal that can place the cursor, the text is an ordinary line.
  virtual int32_t write_at(uint16_t row, uint16_t column, const std::string& text) = 0;

  // Clears the screen and homes the cursor; without such a terminal nothing happens. 0.
  virtual int32_t clear() = 0;
};

// The Linux video (the terminal on standard output), unless a test substituted another.
Video& default_video();

// Makes `v` the one default_video() answers and returns the previous one; nullptr restores
// the Linux video. The caller keeps ownership. Meant for tests.
Video* set_default_video(Video* v);

// An in-memory screen for tests. The public fields are the screen's state and the answers
// it gives; every call is counted.
class FakeVideo : public Video {
 public:
  VideoConfig config{kAdapterVideoGraphicsArray, 1, 256 * 1024};
  VideoMode mode{1, 4, 80, 25, 0, 0};
  int32_t config_result = kVideoOk;  // non-zero: get_config fails with it
  int32_t mode_result = kVideoOk;    // non-zero: get_mode fails with it
  // set_mode: refuses (kVideoModeRefused) a mode whose rows are in `refused_rows`
  // (0 ends the list), or every mode when set_result is non-zero.
  int32_t set_result = kVideoOk;
  uint16_t refused_rows[4] = {0, 0, 0, 0};

  int get_config_calls = 0;
  int get_mode_calls = 0;
  int set_mode_calls = 0;        // every call, refused or not
  VideoMode last_set_request{};  // the mode of the last set_mode call

  int32_t get_config(VideoConfig* out) override;
  int32_t get_mode(VideoMode* out) override;
  int32_t set_mode(const VideoMode& m) override;

  struct Written {
    uint16_t row = 0;
    uint16_t column = 0;
    std::string text;
  };
  std::vector<Written> written;  // every write_at, in order
  int clear_calls = 0;

  int32_t write_at(uint16_t row, uint16_t column, const std::string& text) override;
  int32_t clear() override;
};

}  // namespace qrv
