// The display of the process's own terminal: its window size through TIOCGWINSZ before
// curses starts, then the ncursesw device.
#include <unistd.h>

#include "platform/screen/curses_screen.h"
#include "terminal/qrvt3270/front_end.h"

namespace qrv::fe {
namespace {

class TerminalDisplay final : public Display {
 public:
  explicit TerminalDisplay(bool double_byte) : double_byte_(double_byte) {}
  bool window(int* rows, int* columns, std::string* why) override {
    if (!isatty(0) || !isatty(1) || !window_size(rows, columns)) {
      *why = "qrvterm: standard input and output must be a terminal";
      return false;
    }
    return true;
  }
  std::unique_ptr<ScreenDevice> open(int rows, int columns, std::string* why) override {
    return open_curses_screen(double_byte_, rows, columns, why);
  }

 private:
  bool double_byte_;
};

}  // namespace

std::unique_ptr<Display> terminal_display(bool double_byte) {
  return std::make_unique<TerminalDisplay>(double_byte);
}

}  // namespace qrv::fe
