// The terminal front end: one 3270 terminal of a region for as long as it is connected. It
// attaches through qrvtinit, serves the requests tasks send it on the screen engine, waits
// for the operator between transactions and starts one when an attention key is pressed.
// The same main line runs over the single-byte and the double-byte engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/screen/screen.h"

namespace qrv::fe {

// Where the terminal is shown: the window's size before anything is drawn, then the device.
class Display {
 public:
  virtual ~Display() = default;
  // The window's rows and columns; false when there is no terminal to show on.
  virtual bool window(int* rows, int* columns, std::string* why) = 0;
  // The device, at most `rows` x `columns`; null with the reason.
  virtual std::unique_ptr<ScreenDevice> open(int rows, int columns, std::string* why) = 0;
};

// The main line. `parameter` is handed to qrvtinit uninterpreted. Returns the return code.
int32_t run_single_byte(const char* parameter, Display& display);
int32_t run_double_byte(const char* parameter, Display& display);

// The display of the process's own terminal (ncursesw).
std::unique_ptr<Display> terminal_display(bool double_byte);

}  // namespace qrv::fe
