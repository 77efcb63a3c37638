// The 3270 screen engine: one emulated 3270 display on a screen device. It runs terminal
// requests against its buffers, draws them, lets the operator edit fields and answers with
// the inbound stream. One source, built single-byte (Engine<false>) and double-byte
// (Engine<true>); the double-byte handling exists only in the latter.
//
// Positions are 1 .. size (position p is buffer address p - 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/screen/screen.h"
#include "terminal/engine/colour_table.h"
#include "terminal/engine/host.h"
#include "global/records/terminal_block.h"

namespace qrv {

inline constexpr int kPositions = 4160;

// Screen format states.
inline constexpr int kFormatUndetermined = 0;
inline constexpr int kFormatUnformatted = 1;
inline constexpr int kFormatFields = 2;
inline constexpr int kFormatExtended = 3;

// Disconnect flag values.
inline constexpr uint8_t kConnected = 0;
inline constexpr uint8_t kDisconnectRequested = 1;
inline constexpr uint8_t kDisconnectError = 2;

// Status-line texts.
inline constexpr const char* kMsgInhibit = "INHIBIT INPUT";
inline constexpr const char* kMsgSystem = " X-SYSTEM";
inline constexpr const char* kMsgPrinting = " PRINTING";

// The exec-side size set-up: the terminal block's rows and columns from the physical screen
// (rows - 1; a row count of 23 becomes 24, the second row count keeps 23).
inline void exec_side_screen_size(TerminalBlock* tb, int physical_rows, int physical_columns) {
  uint8_t rows = static_cast<uint8_t>(physical_rows - 1);
  uint8_t columns = static_cast<uint8_t>(physical_columns);
  tb->set_rows(rows);
  tb->set_second_rows(rows);
  tb->set_columns(columns);
  tb->set_second_columns(columns);
  if (tb->rows() == 23) tb->set_rows(24);
}

template <bool DoubleByte>
class Engine {
 public:
  explicit Engine(const EngineBinding& binding);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Screen set-up (once): geometry from the terminal block and the device, status-line
  // mode, detached screen. Then erases the screen.
  void set_up();
  // Runs the terminal request the terminal block names.
  void process_terminal_request();
  // Waits for the operator: true when an AID ended the wait, false when it ended without
  // input (work pending, hang-up).
  bool wait_for_aid();
  void build_read_modified();
  void build_read_buffer();
  // Hands the built stream back through the terminal block.
  void hand_back();
  // Erases the screen (as erase/write and CLEAR do).
  void erase();

  // Status message (columns 0 ..; blank-padded to 13, longer texts run on).
  void set_status_message(const std::string& text);
  void clear_status_message() { set_status_message(""); }
  void draw_status_line();
  // Redraws the whole screen and the status line.
  void redraw();

  // State, for callers and tests.
  uint8_t disconnect_flag() const { return disconnect_; }
  void set_disconnect_flag(uint8_t v) { disconnect_ = v; }
  uint8_t aid() const { return aid_; }
  uint16_t cursor_address() const { return cursor_; }
  int format_state() const { return format_; }
  int rows() const { return rows_; }
  int columns() const { return cols_; }
  int size() const { return size_; }
  int status_row() const { return status_row_; }
  int status_mode() const { return status_mode_; }
  bool status_overlay() const { return overlay_; }
  bool insert_mode() const { return insert_; }
  const std::string& status_message() const { return message_; }
  std::string status_line() const;  // the line as it would be drawn, screen width
  uint8_t displayed(int p) const { return ch_[p]; }
  uint8_t received(int p) const { return rcv_[p]; }
  uint8_t field_attribute(int p) const { return fa_[p]; }
  uint8_t display_attribute(int p) const { return dattr_[p]; }
  uint8_t drawing_attribute(int p) const { return draw_[p]; }
  uint8_t extended(int p) const { return ext_[p]; }
  // A printer's print line length (from the last write's WCC).
  int line_length() const { return cols_; }
  bool detached_attached() const { return detached_ != nullptr; }
  // The colour (X'F1'-X'F7', 0 none) and highlight (X'F1', X'F2', X'F4', 0 none) that read
  // buffer derives from position p's display attribute.
  void read_back_attributes(int p, uint8_t* colour, uint8_t* highlight) const {
    read_back(dattr_[p], colour, highlight);
  }

 private:
  struct Pending {
    uint8_t attr = 0, highlight = 0, colour = 0, ext = 0, outline = 0;
  };

  // Tracing (only while the region's terminal trace switch is 1).
  void trace(uint16_t point, const char* label, uint32_t b = 0);
  void trace8(uint16_t point, const char* label, const uint8_t* data8);

  // Outbound.
  void write_command(const uint8_t* req, uint32_t length, uint8_t command);
  void orders_loop(const uint8_t* req, uint32_t length, uint32_t start = 3);
  void structured_fields(const uint8_t* req, uint32_t length);
  void after_orders();
  void erase_all_unprotected();
  void erase_unprotected_run(int from, int count);
  void free_request();
  uint8_t compute_display_attribute(uint8_t attr6, uint8_t highlight, uint8_t colour) const;
  void read_back(uint8_t dattr, uint8_t* colour, uint8_t* highlight) const;

  // Positions.
  int next(int p) const { return p >= size_ ? 1 : p + 1; }
  int prev(int p) const { return p <= 1 ? size_ : p - 1; }
  int wrap(int p) const;
  bool is_attr(int p) const { return (fa_[p] & 0x80) != 0; }
  bool is_protected(int p) const { return (fa_[p] & 0xA0) != 0; }
  int field_attr_position(int p) const;  // the attribute position of p's field, 0 if none
  int first_attr() const;
  int next_attr(int p) const;  // the next attribute position after p, wrapping; p if none
  void skip_to_next_field();  // from an attribute: past autoskip fields to a data position
  void program_tab();
  void place_cursor();
  bool formatted() const { return format_ != kFormatUnformatted; }

  // Drawing.
  void draw_positions(int from, int to);
  void draw_row(int row);
  void hide_status_line();

  // Keyboard.
  void key_step();
  void function_key(int code);
  void data_key(uint8_t code, uint8_t second, bool double_byte);
  void store(uint8_t key);
  bool insert_run(int need, const uint8_t* bytes);
  void tab();
  void back_tab();
  void home();
  void delete_char();
  void erase_eof();
  void print_screen();
  void refuse(bool beep);
  bool on_trail_byte(int p) const;
  bool in_double_byte_text(int p) const;
  bool double_byte_field(int p) const;

  // Printer.
  void printer_request();
  void printer_write(const uint8_t* req, uint32_t length, uint8_t command);
  void printer_records(const uint8_t* req, uint32_t length);
  void printer_erase_unprotected();
  void printer_read_buffer();

  // Detached screen.
  void attach_detached();
  bool detached_input();

  // Inbound.
  void append(uint8_t b);
  void send_field(int attr_pos, int next_pos);

  EngineBinding b_;
  uint8_t ct_[kColourTableSize];
  uint8_t default_attr_ = 0;

  int rows_ = 24, cols_ = 80, size_ = 1920, status_row_ = 24, last_row_start_ = 1841;
  int phys_rows_ = 25, phys_cols_ = 80;
  bool overlay_ = false;
  int status_mode_ = 0;

  uint8_t ch_[kPositions + 2] = {};
  uint8_t rcv_[kPositions + 2] = {};
  uint8_t fa_[kPositions + 2] = {};
  uint8_t dattr_[kPositions + 2] = {};
  uint8_t draw_[kPositions + 2] = {};
  uint8_t ext_[kPositions + 2] = {};

  int cur_ = 1;
  uint16_t cursor_ = 0;
  int format_ = kFormatUnformatted;
  Pending pending_;
  std::string message_;
  uint8_t terminal_id_[4] = {' ', ' ', ' ', ' '};
  bool insert_ = false;
  bool entered_ = false;
  bool toggle_ = false;
  bool input_complete_ = false;
  bool aid_received_ = false;
  uint8_t aid_ = '-';
  uint8_t disconnect_ = kConnected;
  bool rb_marker_ = false;
  std::vector<uint8_t> work_;
  uint32_t built_length_ = 3;

  // Detached screen.
  uint8_t* detached_ = nullptr;
  void* detached_entry_ = nullptr;
  std::string detached_path_;
};

extern template class Engine<false>;
extern template class Engine<true>;

}  // namespace qrv
