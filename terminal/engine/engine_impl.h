// The screen engine's definitions; included by the two files that build it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "global/records/anchor.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/reader.h"
#include "terminal/engine/detached.h"
#include "terminal/engine/engine.h"
#include "global/records/terminal_block.h"

namespace qrv {

namespace engine_detail {

// Trace points of the engine (point byte, kind byte).
inline constexpr uint16_t kTrEntry = 0x0103, kTrEmpty = 0x0209, kTrBadCommand = 0x0309;
inline constexpr uint16_t kTrDisconnect = 0x0401, kTrWrite = 0x0501, kTrShortWrite = 0x0609;
inline constexpr uint16_t kTrBadAddress = 0x0709, kTrOverAttr = 0x0801, kTrBuilt = 0x0902;
inline constexpr uint16_t kTrCut = 0x0A09, kTrInit = 0x0B01, kTrSize = 0x0C02;
inline constexpr uint16_t kTrRows = 0x09B2, kTrRowsHigh = 0x09B3, kTrColumns = 0x09B4;
inline constexpr uint16_t kTrErase = 0x0D01, kTrAccept = 0x0E03, kTrAccepted = 0x0E04;
inline constexpr uint16_t kTrReadModified = 0x0F02, kTrReadBuffer = 0x1002;
inline constexpr uint16_t kTrHandBack = 0x1101, kTrUnreturned = 0x1209, kTrToggle = 0x1301;
inline constexpr uint16_t kTrPrint = 0x1401, kTrNoStorage = 0x1509;

// Colour order of X'F1'-X'F7': blue, red, pink, green, turquoise, yellow, white.
inline constexpr int kNormal[7] = {colour::kBlue,  colour::kRed,       colour::kPink,
                                   colour::kGreen, colour::kTurquoise, colour::kYellow,
                                   colour::kWhite};
inline constexpr int kUnderscore[7] = {colour::kBlueUnderscore,  colour::kRedUnderscore,
                                       colour::kPinkUnderscore,  colour::kGreenUnderscore,
                                       -1,                       colour::kYellowUnderscore,
                                       colour::kWhiteUnderscore};
// Reverse forms: 17 blue, 18 green, 19 turquoise, 20 red, 21 pink, 22 yellow, 23 white.
inline constexpr int kReverse[7] = {17, 20, 21, 18, 19, 22, 23};
inline constexpr int kNonDisplay[7] = {31, 32, 33, 34, 35, 36, 37};

}  // namespace engine_detail

template <bool DB>
Engine<DB>::Engine(const EngineBinding& binding) : b_(binding) {
  if (b_.colour_table != nullptr) {
    std::memcpy(ct_, b_.colour_table, kColourTableSize);
  } else {
    preset_colour_table(ct_);
  }
  default_attr_ = ct_[colour::kGreen];
  work_.assign(14u * 4096u + 16u, 0);
  message_.clear();
  std::memcpy(terminal_id_, b_.terminal->terminal_id(), 4);
}

template <bool DB>
Engine<DB>::~Engine() {
  if (detached_entry_ != nullptr) {
    DetachedBlock block;
    block.function.set(kDetachedDetach);
    block.second.set(1);
    reinterpret_cast<DetachedEntry>(detached_entry_)(&block.function, &block.second, &block.buffer,
                                                     &block.status);
    loader().cancel_path(detached_path_);
  }
}

// --- Trace -----------------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::trace(uint16_t point, const char* label, uint32_t data) {
  uint8_t d[8] = {' ', ' ', ' ', ' ', 0, 0, 0, 0};
  for (int i = 0; i < 4 && label[i] != '\0'; ++i) d[i] = static_cast<uint8_t>(label[i]);
  store_be32(d + 4, data);
  trace8(point, nullptr, d);
}

template <bool DB>
void Engine<DB>::trace8(uint16_t point, const char* label, const uint8_t* data8) {
  if (b_.area == nullptr || b_.area->terminal_trace != 1 || b_.host == nullptr ||
      b_.trace_request == nullptr) {
    return;
  }
  TraceEntry* t = b_.trace_request;
  std::memset(t, 0, sizeof *t);
  t->record = 2;
  t->type = b_.trace_type;
  t->point = static_cast<uint8_t>(point >> 8);
  t->kind = static_cast<uint8_t>(point);
  if (label != nullptr) {
    std::memset(t->a, ' ', 4);
    std::memset(t->b, ' ', 4);
    for (int i = 0; i < 8 && label[i] != '\0'; ++i) {
      (i < 4 ? t->a[i] : t->b[i - 4]) = static_cast<uint8_t>(label[i]);
    }
  } else {
    std::memcpy(t->a, data8, 4);
    std::memcpy(t->b, data8 + 4, 4);
  }
  b_.host->trace(t);
}

// --- Geometry and erase ------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::set_up() {
  using namespace engine_detail;
  const uint8_t init[8] = {'I', 'N', 'I', 'T', terminal_id_[0], terminal_id_[1],
                           terminal_id_[2], terminal_id_[3]};
  trace8(kTrInit, nullptr, init);
  clear_status_message();
  b_.device->size(&phys_rows_, &phys_cols_);
  TerminalBlock* tb = b_.terminal;
  rows_ = tb->rows();
  cols_ = tb->columns();
  const uint8_t sizes[8] = {'S', 'I', 'Z', 'E', static_cast<uint8_t>(rows_),
                            static_cast<uint8_t>(cols_), static_cast<uint8_t>(phys_rows_),
                            static_cast<uint8_t>(phys_cols_)};
  trace8(kTrSize, nullptr, sizes);
  // Terminals larger than the physical screen are not supported; they are traced and kept
  // within it so that nothing is drawn off the screen.
  if (rows_ == 0) {
    trace(kTrRows, "Er-r", 0);
    rows_ = phys_rows_;
  } else if (rows_ > phys_rows_) {
    trace(kTrRowsHigh, "Er-r", static_cast<uint32_t>(rows_));
    rows_ = phys_rows_;
  }
  if (cols_ > phys_cols_ || cols_ == 0) {
    trace(kTrColumns, "Er-r", static_cast<uint32_t>(cols_));
    cols_ = phys_cols_;
  }
  if (rows_ < 1) rows_ = 1;
  if (cols_ < 1) cols_ = 1;
  if (rows_ == phys_rows_) {
    overlay_ = true;
    status_mode_ = 2;
    status_row_ = rows_ - 1;
  } else {
    overlay_ = false;
    status_mode_ = 0;
    status_row_ = rows_;
  }
  size_ = rows_ * cols_;
  while (size_ >= 4096) {
    --rows_;
    --status_row_;
    size_ = rows_ * cols_;
  }
  if (rows_ != tb->rows()) tb->set_rows(static_cast<uint8_t>(rows_));
  last_row_start_ = size_ - cols_ + 1;
  if (overlay_ && status_mode_ == 0) status_mode_ = 1;
  cur_ = 1;
  cursor_ = 0;
  attach_detached();
  erase();
}

template <bool DB>
void Engine<DB>::erase() {
  trace(engine_detail::kTrErase, "CLS-");
  std::memset(ch_, 0, sizeof ch_);
  std::memset(rcv_, 0, sizeof rcv_);
  std::memset(fa_, 0, sizeof fa_);
  std::memset(ext_, 0, sizeof ext_);
  std::memset(dattr_, default_attr_, sizeof dattr_);
  std::memset(draw_, default_attr_, sizeof draw_);
  format_ = kFormatUnformatted;
  b_.device->clear(0, default_attr_);
  b_.device->cursor(0, 0);
  insert_ = false;
  draw_status_line();
}

template <bool DB>
int Engine<DB>::wrap(int p) const {
  while (p > size_) p -= size_;
  while (p < 1) p += size_;
  return p;
}

template <bool DB>
void Engine<DB>::place_cursor() {
  cur_ = wrap(cur_);
  b_.device->cursor((cur_ - 1) / cols_, (cur_ - 1) % cols_);
}

// --- Status line ---------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::set_status_message(const std::string& text) {
  message_ = text;
}

template <bool DB>
std::string Engine<DB>::status_line() const {
  std::string line(132, ' ');
  if (is_protected(cur_)) line.replace(14, 4, "PROT");
  if ((fa_[cur_] & 0x10) != 0) line.replace(24, 3, "NUM");
  if (entered_) line[47] = 'o';
  if (insert_) line.replace(49, 3, "INS");
  if ((b_.device != nullptr) && (const_cast<ScreenDevice*>(b_.device)->shift_status() & 0x04)) {
    line.replace(53, 4, "CAPS");
  }
  for (int i = 0; i < 4; ++i) {
    uint8_t c = terminal_id_[i];
    line[75 + i] = (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  }
  std::string msg = message_;
  bool blank = msg.find_first_not_of(' ') == std::string::npos;
  if (detached_ != nullptr && detached_[kDetachedOwner] == 0xFF && !blank &&
      msg != kMsgSystem) {
    msg = kMsgInhibit;
  }
  line.replace(0, msg.size() > 132 ? 132 : msg.size(), msg.substr(0, 132));
  line.resize(static_cast<size_t>(cols_) < 132 ? static_cast<size_t>(cols_) : 132);
  return line;
}

template <bool DB>
void Engine<DB>::hide_status_line() {
  if (overlay_) {
    draw_row(status_row_);
  } else {
    uint8_t zeros[132] = {};
    b_.device->write(status_row_, 0, zeros, zeros, cols_ < 132 ? cols_ : 132);
  }
}

template <bool DB>
void Engine<DB>::draw_status_line() {
  bool has_message = message_.find_first_not_of(' ') != std::string::npos;
  bool shown = status_mode_ == 0 || (status_mode_ == 2 && has_message) ||
               (status_mode_ == 3 && toggle_);
  if (!shown) {
    hide_status_line();
    return;
  }
  std::string line = status_line();
  uint8_t attr = ct_[colour::kStatusOption] == '0'
                     ? ct_[colour::kReverseBits]
                     : static_cast<uint8_t>(ct_[colour::kBackground] | ct_[23]);
  uint8_t attrs[132];
  std::memset(attrs, attr, sizeof attrs);
  b_.device->write(status_row_, 0, reinterpret_cast<const uint8_t*>(line.data()), attrs,
                   static_cast<int>(line.size()));
}

// --- Drawing -----------------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::draw_row(int row) {
  if (row < 0 || row >= rows_) return;
  int start = row * cols_ + 1;
  if constexpr (DB) {
    if (formatted()) {
      uint8_t line[256];
      std::memcpy(line, &ch_[start], static_cast<size_t>(cols_));
      for (int c = 0; c < cols_;) {
        if (is_double_byte_lead(line[c])) {
          if (c == cols_ - 1) {
            line[c] = '^';  // a pair cut by the row end
            break;
          }
          c += 2;
        } else {
          ++c;
        }
      }
      b_.device->write(row, 0, line, &draw_[start], cols_);
      return;
    }
  }
  b_.device->write(row, 0, &ch_[start], &draw_[start], cols_);
}

template <bool DB>
void Engine<DB>::draw_positions(int from, int to) {
  int first_row = (from - 1) / cols_, last_row = (to - 1) / cols_;
  if (to < from) last_row = rows_ - 1, first_row = 0;
  for (int r = first_row; r <= last_row; ++r) draw_row(r);
  if (overlay_) draw_status_line();
}

template <bool DB>
void Engine<DB>::redraw() {
  for (int r = 0; r < rows_; ++r) draw_row(r);
  draw_status_line();
}

// --- Attributes ----------------------------------------------------------------------------

template <bool DB>
uint8_t Engine<DB>::compute_display_attribute(uint8_t attr6, uint8_t highlight,
                                              uint8_t colour_value) const {
  using namespace engine_detail;
  bool prot = (attr6 & ds::kAttrProtected) != 0;
  uint8_t display = attr6 & ds::kAttrDisplayMask;
  int k;  // colour index 0-6 in X'F1'-X'F7' order
  if (colour_value >= 0xF1 && colour_value <= 0xF7) {
    k = colour_value - 0xF1;
  } else if (prot) {
    k = display == ds::kAttrIntensified ? 6 : 4;
  } else {
    k = display == ds::kAttrIntensified ? 1 : 3;
  }
  uint8_t a = ct_[kNormal[k]];
  if (display == ds::kAttrNonDisplay) {
    if (ct_[colour::kNonDisplayMapOption] != '0' && highlight == ds::kHighlightReverse) {
      for (int i = 0; i < 7; ++i) {
        if (a == ct_[kNormal[i]]) return ct_[kNonDisplay[i]];
      }
    }
    return ct_[38];
  }
  switch (highlight) {
    case ds::kHighlightReverse:
      a = ct_[colour::kOneReverse] == 1 ? ct_[colour::kReverseBits] : ct_[kReverse[k]];
      break;
    case ds::kHighlightBlink:
      a |= ct_[colour::kBlinkBits];
      break;
    case ds::kHighlightUnderscore:
      if (kUnderscore[k] >= 0) a = ct_[kUnderscore[k]];
      a |= ct_[19];
      break;
    default:
      break;
  }
  return a;
}

template <bool DB>
void Engine<DB>::read_back(uint8_t a, uint8_t* colour_out, uint8_t* highlight) const {
  using namespace engine_detail;
  *colour_out = 0;
  *highlight = 0;
  uint8_t blink = ct_[colour::kBlinkBits];
  if (blink != 0 && (a & blink) == blink) {
    *highlight = ds::kHighlightBlink;
    a = static_cast<uint8_t>(a & ~blink);
  }
  for (int k = 0; k < 7; ++k) {
    if (a == ct_[kNormal[k]]) {
      *colour_out = static_cast<uint8_t>(0xF1 + k);
      return;
    }
  }
  for (int k = 0; k < 7; ++k) {
    if (a == ct_[kReverse[k]]) {
      *colour_out = static_cast<uint8_t>(0xF1 + k);
      *highlight = ds::kHighlightReverse;
      return;
    }
  }
  for (int k = 0; k < 7; ++k) {
    if (kUnderscore[k] >= 0 && a == ct_[kUnderscore[k]]) {
      *colour_out = static_cast<uint8_t>(0xF1 + k);
      *highlight = ds::kHighlightUnderscore;
      return;
    }
  }
  if (ct_[colour::kReverseBits] != 0 && a == ct_[colour::kReverseBits]) {
    *highlight = ds::kHighlightReverse;
  }
}

// --- Positions ---------------------------------------------------------------------------------

template <bool DB>
int Engine<DB>::first_attr() const {
  for (int p = 1; p <= size_; ++p) {
    if (is_attr(p)) return p;
  }
  return 0;
}

template <bool DB>
int Engine<DB>::next_attr(int p) const {
  int q = p;
  for (int i = 0; i < size_; ++i) {
    q = next(q);
    if (is_attr(q)) return q;
  }
  return p;
}

template <bool DB>
int Engine<DB>::field_attr_position(int p) const {
  int q = p;
  for (int i = 0; i < size_; ++i) {
    if (is_attr(q)) return q;
    q = prev(q);
  }
  return 0;
}

template <bool DB>
void Engine<DB>::skip_to_next_field() {
  for (int i = 0; i <= size_ && is_attr(cur_); ++i) {
    if ((fa_[cur_] & (ds::kAttrProtected | ds::kAttrNumeric)) ==
        (ds::kAttrProtected | ds::kAttrNumeric)) {
      int n = next_attr(cur_);
      if (n == cur_) {
        cur_ = next(cur_);
        return;
      }
      cur_ = n;
    } else {
      cur_ = next(cur_);
      return;
    }
  }
}

template <bool DB>
void Engine<DB>::program_tab() {
  int start = cur_;
  int p = cur_;
  for (int i = 0; i < size_; ++i) {
    if (is_attr(p)) break;
    p = next(p);
  }
  if (!is_attr(p)) return;
  cur_ = p;
  // Autoskip fields are passed; the first other field takes the current address.
  for (int i = 0; i < size_; ++i) {
    if ((fa_[cur_] & 0x30) == 0x30) {
      int n = next_attr(cur_);
      if (n == start || n == cur_) return;
      cur_ = n;
    } else {
      cur_ = next(cur_);
      return;
    }
  }
}

// --- Outbound --------------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::free_request() {
  TerminalBlock* tb = b_.terminal;
  if (tb->request != nullptr) b_.host->free_task_storage(tb->request);
  tb->request = nullptr;
  tb->request_length = 0;
}

template <bool DB>
void Engine<DB>::process_terminal_request() {
  using namespace engine_detail;
  TerminalBlock* tb = b_.terminal;
  const uint8_t state = b_.request != nullptr ? b_.request->state : 0;
  trace(kTrEntry, "PTRQ", tb->request_length);
  if (tb->request_length == 0 || tb->request == nullptr) {
    if (state == kRequesterBusy) trace(kTrEmpty, "zero", 0);
    tb->request_length = 0;
    return;
  }
  uint32_t length = tb->request_length > ds::kMaxRequest ? ds::kMaxRequest : tb->request_length;
  const uint8_t* req = tb->request;
  const uint8_t command = req[0];
  uint8_t raw = length > 2 ? req[2] : 0;
  bool erase_first = false;
  if (raw >= ds::kEraseFirst) {
    erase_first = true;
    raw = static_cast<uint8_t>(raw - ds::kEraseFirst);
  }
  if (erase_first) erase_all_unprotected();
  const bool waits = state == kRequesterBusy;
  bool was_write = false;
  if (ds::is_write_command(command)) {
    write_command(req, length, command);
    free_request();
    was_write = true;
  } else if (command == ds::kCmdReadModified && waits) {
    wait_for_aid();
    free_request();
    if (disconnect_ == kConnected) {
      build_read_modified();
      hand_back();
    }
  } else if (command == ds::kCmdReadBuffer && waits) {
    free_request();
    build_read_buffer();
    hand_back();
  } else if (command == ds::kCmdDisconnect) {
    disconnect_ = kDisconnectRequested;
    free_request();
  } else {
    free_request();
    if (waits && command != ds::kCmdReadModified && command != ds::kCmdReadBuffer) {
      disconnect_ = kDisconnectError;
    }
    trace(kTrBadCommand, "errc", command);
  }
  if (was_write && raw != 0) {
    if (raw == ds::kCmdReadModified || raw == ds::kCmdReadBuffer) {
      if (waits) {
        int saved = cur_;
        if (raw == ds::kCmdReadModified) {
          wait_for_aid();
          if (disconnect_ == kConnected) {
            build_read_modified();
            hand_back();
          }
        } else {
          build_read_buffer();
          hand_back();
        }
        cur_ = saved;
      } else {
        trace(kTrBadCommand, "errc", raw);
      }
    } else if (raw == ds::kCmdDisconnect) {
      disconnect_ = kDisconnectRequested;
      trace(kTrDisconnect, "DISC");
    } else {
      trace(kTrBadCommand, "errc", raw);
    }
  }
  b_.device->refresh();
}

template <bool DB>
void Engine<DB>::write_command(const uint8_t* req, uint32_t length, uint8_t command) {
  using namespace engine_detail;
  uint8_t wcc = ds::code_value(length > 1 ? req[1] : ' ');
  if (command == ds::kCmdEraseWrite || command == ds::kCmdEraseWriteAlternate) {
    erase();
    cursor_ = 0;
  } else if (wcc & ds::kWccResetMdt) {
    for (int p = 1; p <= size_; ++p) fa_[p] &= static_cast<uint8_t>(~ds::kAttrModified);
  }
  if (command == ds::kCmdEraseAllUnprotected) {
    erase_all_unprotected();
  } else if (length >= 4) {
    if (command == ds::kCmdWriteStructured) {
      structured_fields(req, length);
    } else {
      orders_loop(req, length);
    }
  } else {
    trace(kTrShortWrite, "wrnd", length);
  }
  if (wcc & ds::kWccRestore) {
    clear_status_message();
  } else {
    set_status_message(kMsgInhibit);
  }
  redraw();
  if (wcc & ds::kWccAlarm) b_.device->beep();
  if (wcc & ds::kWccStartPrinter) print_screen();
  trace(kTrWrite, "writ", length);
}

template <bool DB>
void Engine<DB>::structured_fields(const uint8_t* req, uint32_t length) {
  ds::StreamReader r(req, length);
  while (!r.at_end()) {
    uint32_t start = r.index();
    uint8_t head[3];
    if (!r.take(head, 3)) {
      trace(engine_detail::kTrCut, "wsfc", start);
      return;
    }
    uint16_t len = load_be16(head + 1);
    if (head[0] == 0xFF) return;
    if (len < 3 || start + len > r.length()) {
      trace(engine_detail::kTrCut, "wsfl", len);
      return;
    }
    if (head[0] == 0xF0) {
      uint32_t n = len - 3u;
      for (int i = 0; i < 4; ++i) {
        terminal_id_[i] = i < static_cast<int>(n) ? req[start + 3 + i] : ' ';
      }
    }
    r.seek(start + len);
  }
}

template <bool DB>
void Engine<DB>::orders_loop(const uint8_t* req, uint32_t length) {
  using namespace engine_detail;
  ds::StreamReader r(req, length);
  cur_ = wrap(cursor_ + 1);
  // Reads the pairs of SFE and modify field into the pending state; false when cut.
  auto pairs = [&](uint8_t count) -> bool {
    for (uint8_t k = 0; k < count; ++k) {
      uint8_t pair[2];
      if (!r.take(pair, 2)) return false;
      switch (pair[0]) {
        case ds::kTypeField: pending_.attr = ds::code_value(pair[1]) & 0x3F; break;
        case ds::kTypeHighlight: pending_.highlight = pair[1] | 0xF0; break;
        case ds::kTypeColour: pending_.colour = pair[1] | 0xF0; break;
        case ds::kTypeCharset:
          if (pair[1] == ds::kCharsetDoubleByte) pending_.ext |= ds::kExtDoubleByte;
          break;
        case ds::kTypeShiftCreation:
          if (pair[1] == 0x01 && pending_.ext != ds::kExtDoubleByte) {
            pending_.ext |= ds::kExtShiftCreation;
          }
          break;
        case ds::kTypeOutlining:
          pending_.outline = pair[1] & ds::kExtOutlineMask;
          pending_.ext |= pending_.outline;
          break;
        default: break;
      }
    }
    return true;
  };
  // After SF and SFE: data up to the next order belongs to the field just started.
  auto field_data = [&](bool non_display) {
    uint8_t b;
    while (r.peek(&b) && !ds::is_order(b)) {
      r.skip(1);
      fa_[cur_] = 0;
      dattr_[cur_] = 0;
      ch_[cur_] = non_display ? ' ' : b;
      rcv_[cur_] = b;
      cur_ = next(cur_);
    }
  };
  auto start_field = [&](uint8_t attr6, uint8_t dattr, uint8_t ext) {
    fa_[cur_] = static_cast<uint8_t>(ds::kAttrPosition | attr6);
    ch_[cur_] = ' ';
    rcv_[cur_] = 0;
    dattr_[cur_] = dattr;
    if constexpr (DB) ext_[cur_] = ext;
    cur_ = next(cur_);
    field_data((attr6 & ds::kAttrDisplayMask) == ds::kAttrNonDisplay);
  };
  uint8_t b;
  while (r.take(&b)) {
    switch (b) {
      case ds::kOrderSF: {
        uint8_t a;
        if (!r.take(&a)) goto cut;
        uint8_t attr6 = ds::code_value(a) & 0x3F;
        if (format_ != kFormatExtended) format_ = kFormatFields;
        start_field(attr6, compute_display_attribute(attr6, 0, 0), 0);
        break;
      }
      case ds::kOrderSFE: {
        uint8_t count;
        if (!r.take(&count)) goto cut;
        format_ = kFormatExtended;
        pending_ = Pending{};
        if (!pairs(count)) goto cut;
        start_field(pending_.attr,
                    compute_display_attribute(pending_.attr, pending_.highlight, pending_.colour),
                    pending_.ext);
        break;
      }
      case ds::kOrderSBA: {
        uint8_t a[2];
        if (!r.take(a, 2)) goto cut;
        uint32_t address = ds::decode_address(a[0], a[1]);
        if (address < static_cast<uint32_t>(size_)) {
          cur_ = static_cast<int>(address) + 1;
        } else {
          trace(kTrBadAddress, "ersb", address);
          cur_ = next(cur_);
        }
        break;
      }
      case ds::kOrderSA: {
        uint8_t pair[2];
        if (!r.take(pair, 2)) goto cut;
        if (pair[0] == ds::kTypeReset) {
          pending_.attr = pair[1];
        } else if (pair[0] == ds::kTypeHighlight) {
          pending_.highlight = pair[1] | 0xF0;
        } else if (pair[0] == ds::kTypeColour) {
          pending_.colour = pair[1] | 0xF0;
        }
        break;
      }
      case ds::kOrderMF: {
        uint8_t count;
        if (!r.take(&count)) goto cut;
        pending_.attr = pending_.highlight = pending_.colour = 0;
        if (!pairs(count)) goto cut;
        break;
      }
      case ds::kOrderIC:
        cursor_ = static_cast<uint16_t>(cur_ - 1);
        break;
      case ds::kOrderPT:
        program_tab();
        break;
      case ds::kOrderRA: {
        uint8_t a[3];
        if (!r.take(a, 3)) goto cut;
        uint32_t stop = ds::decode_address(a[0], a[1]);
        if (stop + 1 <= static_cast<uint32_t>(size_)) {
          int stop_pos = static_cast<int>(stop) + 1;
          int p = cur_;
          do {
            fa_[p] = 0;
            ch_[p] = a[2];
            rcv_[p] = a[2];
            p = next(p);
          } while (p != stop_pos);
          cur_ = stop_pos;
        } else {
          trace(kTrBadAddress, "erra", stop);
        }
        break;
      }
      case ds::kOrderEUA: {
        uint8_t a[2];
        if (!r.take(a, 2)) goto cut;
        uint32_t stop = ds::decode_address(a[0], a[1]);
        if (stop + 1 <= static_cast<uint32_t>(size_)) {
          int stop_pos = static_cast<int>(stop) + 1;
          int count = stop_pos > cur_ ? stop_pos - cur_ : size_ - cur_ + stop_pos;
          erase_unprotected_run(cur_, count);
          cur_ = stop_pos;
        } else {
          trace(kTrBadAddress, "erre", stop);
        }
        break;
      }
      case ds::kOrderNL: case ds::kOrderCR: case ds::kOrderEM: case ds::kOrderFF:
        rcv_[cur_] = b;
        ch_[cur_] = ' ';
        fa_[cur_] = 0;
        dattr_[cur_] = draw_[cur_] = default_attr_;
        cur_ = next(cur_);
        break;
      default:
        ch_[cur_] = b;
        rcv_[cur_] = b;
        if (is_attr(cur_)) {
          format_ = kFormatUndetermined;
          trace(kTrOverAttr, "unkn", static_cast<uint32_t>(cur_));
        }
        fa_[cur_] = 0;
        dattr_[cur_] = draw_[cur_] = default_attr_;
        cur_ = next(cur_);
        break;
    }
  }
  after_orders();
  return;
cut:
  trace(kTrCut, "cut ", r.index());
  after_orders();
}

template <bool DB>
void Engine<DB>::after_orders() {
  using namespace engine_detail;
  if (format_ == kFormatUndetermined) {
    format_ = first_attr() != 0 ? kFormatExtended : kFormatUnformatted;
  }
  int first = 0;
  if (format_ != kFormatUnformatted) {
    first = first_attr();
    if (first == 0) format_ = kFormatUnformatted;
  }
  if (format_ == kFormatUnformatted) {
    // No field is left: no position keeps an attribute of a field that is gone.
    for (int p = 1; p <= size_; ++p) {
      fa_[p] = 0;
      draw_[p] = default_attr_;
    }
  } else {
    uint8_t attr = 0, dattr = 0, ext = 0;
    int p = first;
    for (int i = 0; i < size_; ++i, p = next(p)) {
      if (is_attr(p)) {
        attr = fa_[p] & 0x7F;
      } else {
        fa_[p] = attr;
      }
    }
    p = first;
    for (int i = 0; i < size_; ++i, p = next(p)) {
      if (is_attr(p)) {
        dattr = dattr_[p];
        ext = ext_[p];
        draw_[p] = ct_[colour::kWhite];
      } else {
        draw_[p] = dattr;
        if constexpr (DB) ext_[p] = ext;
      }
    }
  }
  trace(kTrBuilt, "BLDD", (uint32_t{cursor_} << 16) | static_cast<uint32_t>(format_));
}

// Erases the unprotected positions of `count` positions from `from` on (wrapping): their
// characters become X'00' and their modified data tags are cleared, as are the tags of the
// attribute positions passed. Protection comes from each position's field attribute, so
// data of a field started by the same write is spared as well.
template <bool DB>
void Engine<DB>::erase_unprotected_run(int from, int count) {
  int a = formatted() ? field_attr_position(from) : 0;
  uint8_t attr = a != 0 ? fa_[a] : 0;
  int p = from;
  for (int i = 0; i < count; ++i, p = next(p)) {
    if (is_attr(p)) {
      attr = fa_[p];
      fa_[p] &= static_cast<uint8_t>(~ds::kAttrModified);
    } else if ((attr & ds::kAttrProtected) == 0 && (fa_[p] & ds::kAttrProtected) == 0) {
      ch_[p] = 0;
      rcv_[p] = 0;
      fa_[p] &= static_cast<uint8_t>(~ds::kAttrModified);
    }
  }
}

template <bool DB>
void Engine<DB>::erase_all_unprotected() {
  erase_unprotected_run(1, size_);
  redraw();
  aid_ = ds::kAidNone;
  cur_ = 1;
  tab();
  cursor_ = static_cast<uint16_t>(cur_ - 1);
  place_cursor();
}

// --- Keyboard ------------------------------------------------------------------------------

namespace engine_detail {

// Internal codes of the keyboard service's function-key codes (0: none).
inline int translate_function(uint8_t code) {
  if (code >= 1 && code <= 10) return code;
  if (code >= 13 && code <= 20) return 38 + code - 13;
  if (code >= 21 && code <= 40) return 46 + code - 21;
  switch (code) {
    case 12: return 12;
    case 91: return 11;
    case 92: return 12;
    case 61: return 36;
    case 62: return 37;
    case 93: return 71;
    case 94: return 72;
    case 41: return 18;
    case 42: return 15;
    case 43: return 16;
    case 44: return 13;
    case 45: return 14;
    case 46: return 24;
    case 47: return 19;
    case 48: return 20;
    case 49: return 25;
    case 50: return 23;
    case 51: return 22;
    case 52: return 21;
    case 53: return 27;
    case 54: return 29;
    case 55: return 66;
    case 56: return 28;
    case 57: return 75;
    case 58: return 76;
    case 60: return 31;
    case 65: return 17;
    case 71: return 32;
    case 72: return 33;
    case 73: return 34;
    case 95: return 67;
    case 96: return 68;
    case 97: case 98: return 70;
    case 99: return 73;
    case 100: return 74;
    case 116: return 79;
    case 119: return 77;
    case 120: return 78;
    default: return 0;
  }
}

// The AID of an internal code, or 0 when the key is no attention key.
inline uint8_t aid_of(int code) {
  if (code >= 1 && code <= 12) return ds::kAidPF[code - 1];
  if (code >= 36 && code <= 45) return ds::kAidPF[12 + code - 36];
  switch (code) {
    case 71: return ds::kAidPF[22];
    case 72: return ds::kAidPF[23];
    case 80: return ds::kAidEnter;
    case 32: return ds::kAidPA1;
    case 33: return ds::kAidPA2;
    case 34: return ds::kAidPA3;
    default: return 0;
  }
}

inline constexpr int kEnter = 80;

}  // namespace engine_detail

template <bool DB>
bool Engine<DB>::wait_for_aid() {
  using namespace engine_detail;
  trace(kTrAccept, "acpt", cursor_);
  if (cursor_ >= size_) cursor_ = 0;
  cur_ = cursor_ + 1;
  if constexpr (DB) {
    if (on_trail_byte(cur_)) cur_ = prev(cur_);
  }
  clear_status_message();
  place_cursor();
  insert_ = false;
  b_.host->show_user_screen();
  input_complete_ = false;
  aid_received_ = false;
  entered_ = false;  // the 'o' of this wait
  while (!input_complete_) key_step();
  cursor_ = static_cast<uint16_t>(cur_ - 1);
  const bool busy = b_.request != nullptr && b_.request->state == kRequesterBusy;
  if (entered_ || busy) {
    set_status_message(kMsgSystem);
    draw_status_line();
  }
  b_.device->refresh();
  trace(kTrAccepted, "ACPT", aid_);
  return aid_received_;
}

template <bool DB>
void Engine<DB>::key_step() {
  using namespace engine_detail;
  draw_status_line();
  if (detached_ != nullptr && detached_input()) return;
  place_cursor();
  b_.device->refresh();
  KeyRecord k = b_.device->wait_key();
  if (k.type == kKeyNone) {
    const bool busy = b_.request != nullptr && b_.request->state == kRequesterBusy;
    if (k.code == kNoKeyTimeout) {
      if (!busy && !entered_ && b_.host->poll()) input_complete_ = true;
    } else if (k.code == kNoKeyHangUp) {
      disconnect_ = kDisconnectRequested;
      input_complete_ = true;
    } else if (k.code == 9) {
      b_.device->beep();
      while (b_.device->key_waiting()) b_.device->read_key();
    }
    return;
  }
  int code = 0;
  bool data = false;
  if (k.type == kKeyFunction) {
    code = translate_function(k.code);
    data = code == 0;
    if (data) k.code = 0;
  } else if (k.type == kKeyCharacter || k.type == kKeyDoubleByte) {
    if (k.code == 10) {
      code = kEnter;
    } else {
      data = true;
    }
  } else if (k.type == kKeyEditing && k.code == 23) {
    code = 26;
  } else if (k.type == kKeyService) {
    code = kEnter;
  } else {
    data = true;
    k.code = 0;
    k.type = kKeyCharacter;
  }
  if (data) {
    data_key(k.code, k.second, k.type == kKeyDoubleByte);
  } else {
    clear_status_message();
    function_key(code);
  }
  cur_ = wrap(cur_);
  place_cursor();
}

template <bool DB>
void Engine<DB>::refuse(bool beep) {
  if (beep) b_.device->beep();
  set_status_message(kMsgInhibit);
}

template <bool DB>
void Engine<DB>::function_key(int code) {
  using namespace engine_detail;
  entered_ = true;
  if (uint8_t aid = aid_of(code); aid != 0) {
    aid_ = aid;
    aid_received_ = true;
    input_complete_ = true;
    return;
  }
  switch (code) {
    case 17:  // CLEAR
      erase();
      aid_ = ds::kAidClear;
      cur_ = 1;
      aid_received_ = true;
      input_complete_ = true;
      break;
    case 18:  // new line
      cur_ = ((cur_ - 1) / cols_ + 1) * cols_ + 1;
      if (cur_ > size_) cur_ = 1;
      if (formatted()) tab();
      break;
    case 13:
      cur_ -= cols_;
      if (cur_ < 1) cur_ += size_;
      break;
    case 14:
      cur_ += cols_;
      if (cur_ > size_) cur_ -= size_;
      break;
    case 15: case 25:
      cur_ = prev(cur_);
      if constexpr (DB) {
        if (on_trail_byte(cur_)) cur_ = prev(cur_);
      }
      break;
    case 16: case 30:
      if constexpr (DB) {
        if (is_double_byte_lead(rcv_[cur_]) && !on_trail_byte(cur_) && !is_attr(next(cur_))) {
          cur_ = next(cur_);
        }
      }
      cur_ = next(cur_);
      break;
    case 19: tab(); break;
    case 20: back_tab(); break;
    case 24: home(); break;
    case 28:
      erase_all_unprotected();
      home();
      break;
    case 29:
      if (is_protected(cur_)) {
        refuse(false);
      } else {
        erase_eof();
      }
      break;
    case 21: case 31:
      if (is_protected(cur_)) {
        refuse(false);
      } else {
        delete_char();
      }
      break;
    case 22: case 26:
      insert_ = !insert_;
      break;
    case 77:
      toggle_ = !toggle_;
      break;
    case 78:
      status_mode_ = (status_mode_ + 1) % 4;
      if (overlay_ && status_mode_ == 0) status_mode_ = 1;
      trace(kTrToggle, "TOG-", static_cast<uint32_t>(status_mode_));
      if (overlay_) draw_row(status_row_);
      break;
    case 79:
      print_screen();
      break;
    default:
      break;
  }
}

template <bool DB>
bool Engine<DB>::double_byte_field(int p) const {
  if constexpr (DB) return (ext_[p] & ds::kExtDoubleByte) != 0;
  return false;
}

template <bool DB>
bool Engine<DB>::in_double_byte_text(int p) const {
  if constexpr (DB) {
    int a = field_attr_position(p);
    if (a == 0 || (ext_[a] & ds::kExtShiftCreation) == 0) return false;
    bool in = false;
    for (int q = next(a); q != p && !is_attr(q); q = next(q)) {
      if (rcv_[q] == 0x0E) in = true;
      if (rcv_[q] == 0x0F) in = false;
    }
    return in;
  }
  return false;
}

template <bool DB>
bool Engine<DB>::on_trail_byte(int p) const {
  if constexpr (DB) {
    int row_start = ((p - 1) / cols_) * cols_ + 1;
    int q = row_start;
    while (q < p) {
      if (!is_attr(q) && is_double_byte_lead(rcv_[q]) && q + 1 <= p) {
        if (q + 1 == p) return true;
        q += 2;
      } else {
        ++q;
      }
    }
  }
  (void)p;
  return false;
}

template <bool DB>
void Engine<DB>::data_key(uint8_t code, uint8_t second, bool pair) {
  if (!message_.empty() && message_.find_first_not_of(' ') != std::string::npos) {
    refuse(true);
    return;
  }
  if (is_protected(cur_)) {
    refuse(false);
    return;
  }
  if ((fa_[cur_] & ds::kAttrNumeric) != 0) {
    if ((DB && pair) || code < 0x2C || code > 0x39) {
      refuse(false);
      return;
    }
  } else if (code < 0x20 && code != 0x15) {
    refuse(true);
    return;
  }
  if constexpr (DB) {
    bool dbf = double_byte_field(cur_);
    bool in_text = in_double_byte_text(cur_);
    int a = field_attr_position(cur_);
    bool creation = a != 0 && (ext_[a] & ds::kExtShiftCreation) != 0;
    if (!pair && dbf) {
      refuse(true);
      return;
    }
    if (pair) {
      const uint8_t two[2] = {code, second};
      const uint8_t framed[4] = {0x0E, code, second, 0x0F};
      if (dbf || in_text) {
        if (insert_ && rcv_[cur_] != 0) {
          insert_run(2, two);
        } else {
          if (is_attr(next(cur_))) {
            refuse(true);
            return;
          }
          store(code);
          store(second);
        }
        return;
      }
      if (!creation) {
        refuse(true);
        return;
      }
      insert_run(4, framed);
      return;
    }
    if (in_text && insert_ && rcv_[cur_] != 0) {
      const uint8_t framed[3] = {0x0F, code, 0x0E};
      insert_run(3, framed);
      return;
    }
  }
  (void)second;
  if (insert_ && rcv_[cur_] != 0) {
    insert_run(1, &code);
    return;
  }
  store(code);
}

template <bool DB>
void Engine<DB>::store(uint8_t key) {
  entered_ = true;
  int a = field_attr_position(cur_);
  bool non_display = a != 0 && (fa_[a] & ds::kAttrDisplayMask) == ds::kAttrNonDisplay;
  ch_[cur_] = non_display ? ' ' : key;
  rcv_[cur_] = key;
  fa_[cur_] |= ds::kAttrModified;
  draw_positions(cur_, cur_);
  cur_ = next(cur_);
  if (is_attr(cur_)) skip_to_next_field();
}

// Inserts `bytes` at the cursor: the text from the cursor moves right into the first
// `need` free (X'00') positions before the end of the field (the next attribute or the end
// of the screen). With fewer free positions the field is full and nothing changes.
template <bool DB>
bool Engine<DB>::insert_run(int need, const uint8_t* bytes) {
  int end = cur_;
  while (end <= size_ && !is_attr(end)) ++end;
  uint8_t run[kPositions + 2];
  int n = 0, nulls = 0;
  for (int p = cur_; p < end; ++p) {
    if (rcv_[p] == 0 && nulls < need) {
      ++nulls;
      continue;
    }
    run[n++] = rcv_[p];
  }
  if (nulls < need) {
    refuse(DB);
    return false;
  }
  int a = field_attr_position(cur_);
  bool non_display = a != 0 && (fa_[a] & ds::kAttrDisplayMask) == ds::kAttrNonDisplay;
  int p = cur_;
  for (int i = 0; i < need; ++i, ++p) {
    rcv_[p] = bytes[i];
    fa_[p] |= ds::kAttrModified;
  }
  for (int i = 0; i < n; ++i, ++p) rcv_[p] = run[i];
  for (int q = cur_; q < end; ++q) {
    ch_[q] = non_display ? (rcv_[q] == 0 ? 0 : ' ') : rcv_[q];
  }
  entered_ = true;
  draw_positions(cur_, end - 1);
  cur_ += need;
  if (cur_ > size_) cur_ = 1;
  if (is_attr(cur_)) skip_to_next_field();
  return true;
}

template <bool DB>
void Engine<DB>::tab() {
  if (!formatted()) {
    cur_ = 1;
    return;
  }
  if (is_attr(cur_) && (fa_[cur_] & ds::kAttrProtected) == 0) {
    cur_ = next(cur_);
    return;
  }
  int start = cur_;
  int p = next(cur_);
  for (int i = 0; i < size_; ++i, p = next(p)) {
    if (is_attr(p) && (fa_[p] & ds::kAttrProtected) == 0) {
      cur_ = next(p);
      return;
    }
    if (p == start) break;
  }
  cur_ = 1;
}

template <bool DB>
void Engine<DB>::back_tab() {
  if (!formatted()) {
    cur_ = 1;
    return;
  }
  int start = cur_;
  int p = prev(cur_);
  auto unprotected_attr = [&](int q) { return is_attr(q) && (fa_[q] & ds::kAttrProtected) == 0; };
  for (int i = 0; i < size_; ++i) {
    p = prev(p);
    if (unprotected_attr(p)) {
      cur_ = next(p);
      return;
    }
    if (p == start) break;
  }
  p = prev(p);
  if (unprotected_attr(p)) {
    cur_ = next(p);
    return;
  }
  cur_ = 1;
}

template <bool DB>
void Engine<DB>::home() {
  if (!formatted()) {
    cur_ = 1;
    return;
  }
  cur_ = size_;
  tab();
}

template <bool DB>
void Engine<DB>::delete_char() {
  int row_end = ((cur_ - 1) / cols_ + 1) * cols_;  // last position of the row
  int end = cur_;
  while (end < row_end && !is_attr(end + 1)) ++end;  // last position of the run
  int width = 1;
  if constexpr (DB) {
    if (is_double_byte_lead(rcv_[cur_]) && cur_ < end) width = 2;
  }
  for (int p = cur_; p + width <= end; ++p) {
    rcv_[p] = rcv_[p + width];
    ch_[p] = ch_[p + width];
  }
  for (int i = 0; i < width; ++i) {
    rcv_[end - i] = 0;
    ch_[end - i] = 0;
  }
  fa_[cur_] |= ds::kAttrModified;
  entered_ = true;
  draw_positions(cur_, end);
}

template <bool DB>
void Engine<DB>::erase_eof() {
  entered_ = true;
  if (!formatted()) {
    for (int p = cur_; p <= size_; ++p) {
      rcv_[p] = ch_[p] = 0;
      fa_[p] |= ds::kAttrModified;
    }
    redraw();
    return;
  }
  int p = cur_;
  for (int i = 0; i < size_ && !is_attr(p); ++i, p = next(p)) {
    rcv_[p] = ch_[p] = 0;
    fa_[p] |= ds::kAttrModified;
  }
  redraw();
}

template <bool DB>
void Engine<DB>::print_screen() {
  using namespace engine_detail;
  trace8(kTrPrint, "PRT-SCRN", nullptr);
  set_status_message(kMsgPrinting);
  draw_status_line();
  b_.device->refresh();
  uint8_t size_be[2], cols_be[2];
  store_be16(size_be, static_cast<uint16_t>(size_));
  store_be16(cols_be, static_cast<uint16_t>(cols_));
  int32_t rc = 0;
  LoadStatus s = call_by_name("qrvtprnt", &rc, b_.anchor, &ch_[1], size_be, cols_be);
  if (s.ok()) loader().cancel("qrvtprnt");
  clear_status_message();
  draw_status_line();
  trace8(kTrPrint, "PRT-SCRN", nullptr);
}

// --- Detached screen ---------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::attach_detached() {
  const char* dir = std::getenv("DSCDIR");
  if (dir == nullptr || dir[0] != '/') return;
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string path = std::string(dir) + "/qrvdsipc.so";
  std::string canonical;
  if (!loader().load_path(path, &canonical).ok()) return;
  void* entry = nullptr;
  if (!loader().resolve_in(canonical, "QRVDSIPC", &entry).ok()) {
    loader().cancel_path(canonical);
    return;
  }
  DetachedBlock block;
  block.function.set(kDetachedAttach);
  block.second.set(1);
  reinterpret_cast<DetachedEntry>(entry)(&block.function, &block.second, &block.buffer, &block.status);
  if (block.status.get() != 0 || block.buffer == nullptr) {
    loader().cancel_path(canonical);
    return;
  }
  detached_ = static_cast<uint8_t*>(block.buffer);
  detached_entry_ = entry;
  detached_path_ = canonical;
}

template <bool DB>
bool Engine<DB>::detached_input() {
  std::atomic_ref<uint8_t> owner(detached_[kDetachedOwner]);
  if (owner.load(std::memory_order_acquire) != 0xFF) return false;
  const int n = size_ < kDetachedImage ? size_ : kDetachedImage;
  // Export: attribute positions into the field list, everything else as received.
  int fields = 0;
  std::memset(detached_ + kDetachedFields, 0, kDetachedFieldBytes - kDetachedFields);
  for (int p = 1; p <= n; ++p) {
    if (is_attr(p)) {
      detached_[p - 1] = ds::kCodeEbcdic[fa_[p] & 0x3F];
      if (fields < kDetachedMaxFields) {
        store_le16(detached_ + kDetachedFields + 2 * fields, static_cast<uint16_t>(p));
        uint8_t colour_value, highlight;
        read_back(dattr_[p], &colour_value, &highlight);
        uint8_t number = colour_value >= 0xF1 ? static_cast<uint8_t>(3 + colour_value - 0xF1) : 0;
        uint8_t mark = highlight == ds::kHighlightReverse ? 1
                       : highlight == ds::kHighlightUnderscore ? 2 : 0;
        detached_[kDetachedFieldBytes + fields] = static_cast<uint8_t>(number | (mark << 4));
        ++fields;
      }
    } else {
      detached_[p - 1] = rcv_[p];
    }
  }
  std::atomic_ref<uint8_t> done(detached_[kDetachedDone]);
  done.store(0, std::memory_order_release);
  for (;;) {
    if (owner.load(std::memory_order_acquire) == 0) {
      clear_status_message();
      draw_status_line();
      return false;
    }
    if (done.load(std::memory_order_acquire) == 0xFF) break;
    default_clock().sleep_ms(5);
  }
  // Import: the listed attribute positions, then every other position's byte.
  int listed = 0;
  for (int i = 0; i < kDetachedMaxFields; ++i) {
    uint16_t p = load_le16(detached_ + kDetachedFields + 2 * i);
    if (p == 0) break;
    ++listed;
    if (p < 1 || p > n) continue;
    fa_[p] = static_cast<uint8_t>(ds::kAttrPosition | (ds::code_value(ds::code_to_ascii(detached_[p - 1])) & 0x3F));
  }
  for (int p = 1; p <= n; ++p) {
    if (!is_attr(p)) rcv_[p] = detached_[p - 1];
  }
  if (listed == 0) {
    for (int p = 1; p <= n; ++p) ch_[p] = rcv_[p];
  } else {
    uint8_t attr = 0;
    int first = first_attr();
    int p = first == 0 ? 1 : first;
    for (int i = 0; i < size_; ++i, p = next(p)) {
      if (is_attr(p)) {
        attr = fa_[p];
      } else if ((attr & 0x0A) == 0) {
        ch_[p] = rcv_[p];
      }
    }
  }
  redraw();
  aid_ = detached_[kDetachedAid];
  if (aid_ == ds::kAidClear) erase();
  entered_ = true;
  aid_received_ = true;
  input_complete_ = true;
  return true;
}

// --- Inbound ---------------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::append(uint8_t b) {
  if (built_length_ < work_.size()) work_[built_length_++] = b;
}

template <bool DB>
void Engine<DB>::send_field(int a, int next_pos) {
  append(ds::kOrderSBA);
  uint8_t addr[2];
  ds::encode_address(static_cast<uint32_t>(a % size_), addr);
  append(addr[0]);
  append(addr[1]);
  for (int p = next(a); p != next_pos && !is_attr(p); p = next(p)) {
    if (rcv_[p] != 0) append(rcv_[p]);
  }
}

template <bool DB>
void Engine<DB>::build_read_modified() {
  using namespace engine_detail;
  trace(kTrReadModified, "RMOD", 0);
  built_length_ = 3;
  if (!formatted()) {
    for (int p = 1; p <= size_; ++p) {
      if (rcv_[p] != 0) append(rcv_[p]);
    }
  } else {
    int first = first_attr();
    if (first != 0) {
      int a = first;
      do {
        int n = next_attr(a);
        bool send = (fa_[a] & ds::kAttrModified) != 0;
        if (!send) {
          for (int p = next(a); p != n && !is_attr(p); p = next(p)) {
            if (fa_[p] & ds::kAttrModified) {
              fa_[a] |= ds::kAttrModified;
              send = true;
              break;
            }
          }
        }
        if (send) send_field(a, n);
        a = n;
      } while (a != first);
    }
  }
  trace(kTrReadModified, "RMOD", built_length_);
}

template <bool DB>
void Engine<DB>::build_read_buffer() {
  using namespace engine_detail;
  trace(kTrReadBuffer, "RBUF", 0);
  built_length_ = 3;
  if (!formatted()) {
    for (int p = 1; p <= size_; ++p) append(rcv_[p]);
  } else {
    int first = first_attr();
    for (int p = 1; p < first; ++p) append(rcv_[p]);
    for (int a = first; a != 0 && a <= size_;) {
      int n = a + 1;
      while (n <= size_ && !is_attr(n)) ++n;
      if ((fa_[a] & ds::kAttrModified) == 0) {
        for (int p = a + 1; p < n; ++p) {
          if (fa_[p] & ds::kAttrModified) {
            fa_[a] |= ds::kAttrModified;
            break;
          }
        }
      }
      uint8_t attr_char = ds::code_char(fa_[a] & 0x3F);
      if (format_ == kFormatExtended) {
        uint8_t colour_value, highlight;
        read_back(dattr_[a], &colour_value, &highlight);
        uint8_t e = 0;
        if constexpr (DB) e = ext_[a];
        uint8_t count = 1 + (colour_value != 0) + (highlight != 0);
        if constexpr (DB) {
          count += ((e & ds::kExtDoubleByte) != 0) + ((e & ds::kExtShiftCreation) != 0) +
                   ((e & ds::kExtOutlineMask) != 0);
        }
        append(ds::kOrderSFE);
        append(count);
        append(ds::kTypeField);
        append(attr_char);
        if (colour_value != 0) {
          append(ds::kTypeColour);
          append(colour_value);
        }
        if (highlight != 0) {
          append(ds::kTypeHighlight);
          append(highlight);
        }
        if constexpr (DB) {
          if (e & ds::kExtDoubleByte) {
            append(ds::kTypeCharset);
            append(ds::kCharsetDoubleByte);
          }
          if (e & ds::kExtShiftCreation) {
            append(ds::kTypeShiftCreation);
            append(0x01);
          }
          if (e & ds::kExtOutlineMask) {
            append(ds::kTypeOutlining);
            append(e & ds::kExtOutlineMask);
          }
        }
      } else {
        append(ds::kOrderSF);
        append(attr_char);
      }
      for (int p = a + 1; p < n; ++p) append(rcv_[p]);
      a = n <= size_ ? n : 0;
    }
  }
  rb_marker_ = true;
  trace(kTrReadBuffer, "RBUF", built_length_);
}

template <bool DB>
void Engine<DB>::hand_back() {
  using namespace engine_detail;
  trace(kTrHandBack, "sndp", built_length_);
  set_status_message(kMsgSystem);
  draw_status_line();
  TerminalBlock* tb = b_.terminal;
  const bool short_read = ds::is_short_read_aid(aid_) && !rb_marker_;
  rb_marker_ = false;
  if (tb->request_length != 0) {
    disconnect_ = kDisconnectError;
    trace(kTrUnreturned, "errt", tb->request_length);
    return;
  }
  uint32_t length = short_read ? 3 : built_length_;
  auto* data = static_cast<uint8_t*>(b_.host->get_task_storage(length, kTypeDataStream));
  if (data == nullptr) {
    disconnect_ = kDisconnectError;
    trace(kTrNoStorage, "nost", length);
    return;
  }
  data[0] = aid_;
  store_be16(data + 1, cursor_);
  if (length >= 4) std::memcpy(data + 3, work_.data() + 3, length - 3);
  tb->request = data;
  tb->request_length = length;
}

}  // namespace qrv
