/*
 * Looks up terminal capabilities in terminfo without disturbing a curses screen the process may
 * have open. Each lookup saves cur_term, sets up its own entry, frees it and puts the saved one
 * back.
 */
#include "platform/video/terminal_colours.h"

#include <curses.h>
#include <term.h>

namespace qrv {

int terminal_colours(int fd) {
  TERMINAL* previous = cur_term;
  int err = 0;
  int colours = 0;
  // With `err` given, setupterm returns a failure instead of ending the process.
  if (setupterm(nullptr, fd, &err) == OK) {
    colours = tigetnum(const_cast<char*>("colors"));
    del_curterm(cur_term);
  }
  set_curterm(previous);
  return colours > 0 ? colours : 0;
}

namespace {

// Runs `make` with the terminal's entry set up, restoring the process's own state after.
template <typename F>
std::string with_entry(int fd, F make) {
  TERMINAL* previous = cur_term;
  int err = 0;
  std::string out;
  if (setupterm(nullptr, fd, &err) == OK) {
    // The result is copied into a std::string before the entry that holds the capability is freed.
    out = make();
    del_curterm(cur_term);
  }
  set_curterm(previous);
  return out;
}

bool usable(const char* s) { return s != nullptr && s != reinterpret_cast<const char*>(-1); }

}  // namespace

std::string cursor_to(int fd, int row, int column) {
  return with_entry(fd, [&]() -> std::string {
    char* cup = tigetstr(const_cast<char*>("cup"));
    if (!usable(cup)) return "";
    // The cup capability counts from 0, so row 25, column 1 is passed as 24 and 0.
    const char* moved = tiparm(cup, row - 1, column - 1);
    return usable(moved) ? moved : "";
  });
}

std::string clear_string(int fd) {
  return with_entry(fd, []() -> std::string {
    char* s = tigetstr(const_cast<char*>("clear"));
    return usable(s) ? s : "";
  });
}

}  // namespace qrv
