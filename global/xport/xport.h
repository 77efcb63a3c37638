// KJ_XPORT: messages of intersystem conversations between a task process and the process
// that serves the partner connection, carried through region storage.
#pragma once

#include <cstdint>

#include "global/records/conversation_block.h"

namespace qrv {

// The service entry: lock, dispatch on +0x44, unlock; the outcome in +0x4c. Returns the
// unlock's code.
int32_t xport_service(ConversationBlock* block);

}  // namespace qrv
