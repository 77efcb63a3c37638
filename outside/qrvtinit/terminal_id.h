// Terminal ids for terminals installed without one: made from the region-wide terminal id
// counter (region shared area +0x118). The terminal front end and the gateway share it.
#pragma once

#include <cstdint>

#include "global/records/anchor.h"
#include "global/records/region_area.h"

namespace qrv {

// The id of counter value c: three digits (c / 53) mod 1000 in bytes 1-3 and a letter from
// c - 53 * (c / 53) in byte 0. False when c gives no id (its letter byte is 0).
bool terminal_id_of(uint32_t c, char out[4]);

// Takes the next counter value (an atomic step, without the global lock) until it gives an id.
void next_terminal_id(RegionArea* area, char out[4]);

// Installs a terminal side's connection block under `id` (+8, and the name: the id and four
// blanks at +0x0c) by re-chaining it into the terminal table (KJ_TMP function 6, X'0E').
// The result of KJ_TMP: 0 installed, 6 the id is taken.
uint8_t install_terminal(GlobalRequestAnchor* anchor, Pcb* block, const char id[4]);
// The same under made ids, the next one while an id is taken; the id used goes to `out`.
uint8_t install_terminal_made_id(GlobalRequestAnchor* anchor, Pcb* block, char out[4]);

}  // namespace qrv
