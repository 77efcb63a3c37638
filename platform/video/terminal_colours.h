// Colours the terminal on a descriptor offers, per its terminfo entry. Kept apart because
// <term.h> defines macros ("columns", "lines") that clash with ordinary names.
#pragma once

namespace qrv {

// 0 when the terminal has no terminfo entry or no colours. A terminfo state the process
// already set up (an open screen) is left as it was.
int terminal_colours(int fd);

}  // namespace qrv
