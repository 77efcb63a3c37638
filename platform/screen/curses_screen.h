// The screen and keyboard of the process's terminal over ncursesw, and the pure pieces of
// it that tests check without a terminal: the key map and the attribute map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/screen/screen.h"

namespace qrv {

// One keyboard event as curses gives it: a key code (KEY_...) or a character.
struct KeyEvent {
  bool key_code = false;
  uint32_t value = 0;
};

// The key map. `alt` is set when the event followed a lone ESC within the escape delay.
// Double-byte devices answer characters beyond ISO-8859-1 as '4' CP932 pairs.
KeyRecord map_key(const KeyEvent& event, bool alt, bool double_byte);
// ESC with nothing after it within the escape delay.
KeyRecord map_lone_escape();

// How a PC attribute draws: curses colour numbers, attribute bits, and whether colour is
// used at all.
struct CursesLook {
  int foreground = 0;   // curses colour number
  int background = 0;
  unsigned attrs = 0;   // A_BOLD, A_BLINK, A_REVERSE
};
// `colors` is the terminal's COLORS (0 for a monochrome terminal).
CursesLook map_attribute(uint8_t pc, int colors);

// The character a single byte draws as (X'00', below X'20', X'7F', X'80'-X'9F': blank;
// else its ISO-8859-1 character).
wchar_t cell_character(uint8_t b);
// The character of a CP932 pair, or 0 when it is none.
wchar_t double_byte_character(uint8_t lead, uint8_t trail);
// A character as its CP932 pair; false when it has none.
bool to_double_byte(wchar_t c, uint8_t* lead, uint8_t* trail);

// Opens the device on the process's terminal (standard input and output must both be
// one). Returns null with the reason in *error otherwise. Only one may be open at a time;
// the terminal is restored when it is destroyed and at exit. SIGHUP and SIGTERM during a
// key wait end it with '9' 2 (the program then ends normally); outside a key wait they
// restore the terminal modes and end the process as they would without the device.
// `max_rows` and `max_columns` cap the size the device reports.
std::unique_ptr<ScreenDevice> open_curses_screen(bool double_byte, int max_rows,
                                                 int max_columns, std::string* error);

}  // namespace qrv
