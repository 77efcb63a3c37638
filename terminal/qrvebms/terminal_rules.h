// The terminal block's rules that belong to terminal control.
#pragma once

#include "global/records/terminal_block.h"

namespace qrv {

// A new conversation takes over the block: the identity and state image (+0x00 to +0x6f)
// and the pending element (+0x8e) are cleared; the rest of the tail stays.
inline void clear_for_new_conversation(TerminalBlock* tb) {
  tb->clear_image();
  tb->pending_element = nullptr;
}

}  // namespace qrv
