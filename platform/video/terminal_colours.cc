#include "platform/video/terminal_colours.h"

#include <curses.h>
#include <term.h>

namespace qrv {

int terminal_colours(int fd) {
  TERMINAL* previous = cur_term;
  int err = 0;
  int colours = 0;
  if (setupterm(nullptr, fd, &err) == OK) {
    colours = tigetnum(const_cast<char*>("colors"));
    del_curterm(cur_term);
  }
  set_curterm(previous);
  return colours > 0 ? colours : 0;
}

}  // namespace qrv
