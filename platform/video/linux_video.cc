// The video of the terminal on standard output. A terminal has no adapter of its own, so it
// reports a video graphics array, in colour when its terminfo entry knows 8 colours or
// more; its mode is its window size, which this process cannot change.

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/video/terminal_colours.h"
#include "platform/video/video.h"

namespace qrv {
namespace {

constexpr int kScreen = 1;  // standard output

bool window_size(uint16_t* columns, uint16_t* rows) {
  winsize ws{};
  if (ioctl(kScreen, TIOCGWINSZ, &ws) != 0) return false;
  *columns = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

class LinuxVideo : public Video {
 public:
  int32_t get_config(VideoConfig* out) override {
    if (!isatty(kScreen)) return kVideoNoScreen;
    out->adapter_type = kAdapterVideoGraphicsArray;
    out->display_type = terminal_colours(kScreen) >= 8 ? 1 : 0;
    out->memory_size = 256 * 1024;
    return kVideoOk;
  }

  int32_t get_mode(VideoMode* out) override {
    uint16_t columns = 0, rows = 0;
    if (!isatty(kScreen) || !window_size(&columns, &rows)) return kVideoNoScreen;
    const bool colour = terminal_colours(kScreen) >= 8;
    out->type = colour ? 1 : 0;
    out->colour_bits = colour ? 4 : 0;
    out->columns = columns;
    out->rows = rows;
    return kVideoOk;
  }

  int32_t set_mode(const VideoMode& mode) override {
    uint16_t columns = 0, rows = 0;
    if (!isatty(kScreen) || !window_size(&columns, &rows)) return kVideoNoScreen;
    return columns == mode.columns && rows == mode.rows ? kVideoOk : kVideoModeRefused;
  }

  int32_t write_at(uint16_t row, uint16_t column, const std::string& text) override {
    std::fflush(stdout);
    std::string move = isatty(kScreen) ? cursor_to(kScreen, row, column) : "";
    if (move.empty()) {
      std::printf("%s\n", text.c_str());
    } else {
      std::fputs(move.c_str(), stdout);
      std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
    return kVideoOk;
  }

  int32_t clear() override {
    std::string s = isatty(kScreen) ? clear_string(kScreen) : "";
    if (!s.empty()) {
      std::fflush(stdout);
      std::fputs(s.c_str(), stdout);
      std::fflush(stdout);
    }
    return kVideoOk;
  }
};

LinuxVideo linux_video;
std::atomic<Video*> current_video{&linux_video};

}  // namespace

Video& default_video() { return *current_video.load(std::memory_order_acquire); }

Video* set_default_video(Video* v) {
  return current_video.exchange(v ? v : &linux_video, std::memory_order_acq_rel);
}

}  // namespace qrv
