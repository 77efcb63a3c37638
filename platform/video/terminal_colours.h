// Colours the terminal on a descriptor offers, per its terminfo entry. Kept apart because
// <term.h> defines macros ("columns", "lines") that clash with ordinary names.
#pragma once

#include <string>

namespace qrv {

// 0 when the terminal has no terminfo entry or no colours. A terminfo state the process
// already set up (an open screen) is left as it was.
int terminal_colours(int fd);

// The terminfo string that moves the cursor to `row` and `column` (1-based) on the terminal
// on `fd`, or that clears its screen; "" when the terminal has no entry or no such string.
std::string cursor_to(int fd, int row, int column);
std::string clear_string(int fd);

}  // namespace qrv
