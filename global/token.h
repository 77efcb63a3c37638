// Tokens for pointers from the region shared area to records of one process (a process
// control block's current request block): a non-zero 32-bit number that only the process
// that made it resolves. Thread-safe.
#pragma once

#include <cstdint>

namespace qrv {

// The token for `record` (the same one while it is registered); 0 for null.
uint32_t token_for(void* record);

// The record a token of this process stands for; null for 0, a dropped or a foreign token.
void* resolve_token(uint32_t token);

// Forgets a token (the record goes away).
void drop_token(uint32_t token);

}  // namespace qrv
