// The text screen and keyboard: the device the 3270 screen engine draws on and reads keys
// from. Cells are bytes with PC attributes (low nibble foreground, bits 4-6 background,
// bit 3 bright, bit 7 blink); a device never writes a control byte to a real terminal.
//
// Key records (type, code, second byte):
//   '1' function key, code = the key number of the device's key map
//   '3' single-byte character (ISO-8859-1), '4' double-byte character (CP932 pair)
//   '9' no key: code 1 the wait timed out, code 2 the terminal hung up
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qrv {

struct KeyRecord {
  uint8_t type = '9';
  uint8_t code = 1;
  uint8_t second = 0;
  bool operator==(const KeyRecord&) const = default;
};

inline constexpr uint8_t kKeyFunction = '1';
inline constexpr uint8_t kKeyEditing = '2';
inline constexpr uint8_t kKeyCharacter = '3';
inline constexpr uint8_t kKeyDoubleByte = '4';
inline constexpr uint8_t kKeyService = '5';
inline constexpr uint8_t kKeyNone = '9';
inline constexpr uint8_t kNoKeyTimeout = 1;
inline constexpr uint8_t kNoKeyHangUp = 2;

class ScreenDevice {
 public:
  virtual ~ScreenDevice() = default;

  // Physical rows and columns, each at most 255.
  virtual void size(int* rows, int* columns) = 0;
  // Writes `n` cells from row, column on (cut at the row end).
  virtual void write(int row, int column, const uint8_t* chars, const uint8_t* attrs, int n) = 0;
  // Fills the whole screen with one character in one attribute.
  virtual void clear(uint8_t ch, uint8_t attr) = 0;
  virtual void cursor(int row, int column) = 0;
  virtual void beep() = 0;
  // Shows what was written since the last refresh.
  virtual void refresh() = 0;
  // Set-up value: the key-wait time-out in tenths of a second.
  virtual void set_up(uint16_t value) = 0;
  // Waits for a key up to the time-out; '9' 1 when none came, '9' 2 after a hang-up. What
  // was written shows only after refresh().
  virtual KeyRecord wait_key() = 0;
  // True when a key is waiting; read_key() then takes it without waiting.
  virtual bool key_waiting() = 0;
  virtual KeyRecord read_key() = 0;
  // The shift status byte (X'04' caps lock, X'02' num lock, X'01' scroll lock).
  virtual uint8_t shift_status() = 0;
};

// The window's rows and columns from the terminal on standard output or input
// (TIOCGWINSZ; usable before curses starts), each capped at 255; false when neither is one.
bool window_size(int* rows, int* columns);

// Operating-system information: type code 6 (this system), double-byte when ZJDBCS is
// "CP932". Any other non-empty ZJDBCS is an error: false, with the text in *error.
struct OsInformation {
  uint8_t type_code = 6;
  uint8_t double_byte = 0;  // 1 with double-byte support
};
bool os_information(OsInformation* out, std::string* error);

// CP932 lead bytes: X'81'-X'9F' and X'E0'-X'FC'.
inline bool is_double_byte_lead(uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// An in-memory screen for tests: cells, cursor, beeps and a script of key records. An
// empty script answers time-outs.
class MemoryScreen : public ScreenDevice {
 public:
  MemoryScreen(int rows, int columns);

  int rows, columns;
  std::vector<uint8_t> chars, attrs;  // rows x columns
  int cursor_row = 0, cursor_column = 0;
  int beeps = 0;
  int refreshes = 0;
  int timeouts = 0;  // time-outs answered
  uint16_t setup_value = 0;
  uint8_t shift = 0;
  std::deque<KeyRecord> script;

  // The text of a row (bytes as written, X'00' as blank).
  std::string row_text(int row) const;
  uint8_t attr_at(int row, int column) const { return attrs[row * columns + column]; }

  void size(int* r, int* c) override { *r = rows; *c = columns; }
  void write(int row, int column, const uint8_t* ch, const uint8_t* at, int n) override;
  void clear(uint8_t ch, uint8_t attr) override;
  void cursor(int row, int column) override { cursor_row = row; cursor_column = column; }
  void beep() override { ++beeps; }
  void refresh() override { ++refreshes; }
  void set_up(uint16_t value) override { setup_value = value; }
  KeyRecord wait_key() override;
  bool key_waiting() override { return !script.empty(); }
  KeyRecord read_key() override { return wait_key(); }
  uint8_t shift_status() override { return shift; }
};

}  // namespace qrv
