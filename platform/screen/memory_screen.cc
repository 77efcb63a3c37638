/*
 * Answers the device calls from plain memory: cell (row, column) sits at row * columns + column in
 * two parallel vectors, and keys come from the front of a queue that the caller fills.
 */
#include "platform/screen/screen.h"

namespace qrv {

MemoryScreen::MemoryScreen(int r, int c)
    : rows(r), columns(c), chars(r * c, 0), attrs(r * c, 0) {}

std::string MemoryScreen::row_text(int row) const {
  std::string s;
  for (int c = 0; c < columns; ++c) {
    uint8_t b = chars[row * columns + c];
    s.push_back(b == 0 ? ' ' : static_cast<char>(b));
  }
  return s;
}

void MemoryScreen::write(int row, int column, const uint8_t* ch, const uint8_t* at, int n) {
  // Cutting at the row end keeps a long write from running into the next row of the flat vectors.
  if (row < 0 || row >= rows || column < 0) return;
  for (int i = 0; i < n && column + i < columns; ++i) {
    chars[row * columns + column + i] = ch[i];
    attrs[row * columns + column + i] = at[i];
  }
}

void MemoryScreen::clear(uint8_t ch, uint8_t attr) {
  std::fill(chars.begin(), chars.end(), ch);
  std::fill(attrs.begin(), attrs.end(), attr);
}

KeyRecord MemoryScreen::wait_key() {
  if (script.empty()) {
    ++timeouts;
    return KeyRecord{kKeyNone, kNoKeyTimeout, 0};
  }
  KeyRecord k = script.front();
  script.pop_front();
  return k;
}

}  // namespace qrv
