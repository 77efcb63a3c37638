// qrv0attr: fills the colour table of the screen engine.
#include <cstdint>

#include "platform/common/export.h"
#include "terminal/engine/colour_table.h"

// QRV0ATTR(flag word, table): the flag word (2 bytes, 1 with double-byte attribute
// translation) changes nothing here: there is no attribute translation. The reverse form of
// green is X'20' (green background); a black one would draw black on black.
QRV_EXPORT int32_t QRV0ATTR(const uint8_t* flag_word, uint8_t* table) {
  (void)flag_word;
  qrv::preset_colour_table(table);
  table[18] = 0x20;
  return 0;
}
