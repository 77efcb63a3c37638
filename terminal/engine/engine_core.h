// The screen engine's core: trace points, construction, set-up and erase, and position walks.
#pragma once

#include <cstring>

#include "global/records/anchor.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "terminal/datastream/datastream.h"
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
// trace8 splits each value at the byte boundary: X'09B2' is recorded as point X'09', kind X'B2',
// so the three geometry traces share a point and differ in kind.
inline constexpr uint16_t kTrRows = 0x09B2, kTrRowsHigh = 0x09B3, kTrColumns = 0x09B4;
inline constexpr uint16_t kTrErase = 0x0D01, kTrAccept = 0x0E03, kTrAccepted = 0x0E04;
inline constexpr uint16_t kTrReadModified = 0x0F02, kTrReadBuffer = 0x1002;
inline constexpr uint16_t kTrHandBack = 0x1101, kTrUnreturned = 0x1209, kTrToggle = 0x1301;
inline constexpr uint16_t kTrPrint = 0x1401, kTrNoStorage = 0x1509;

}  // namespace engine_detail

template <bool DB>
Engine<DB>::Engine(const EngineBinding& binding) : b_(binding) {
  // The colour table may be left unbound; the terminal block may not, as its identifier is read
  // below without a test.
  if (b_.colour_table != nullptr) {
    std::memcpy(ct_, b_.colour_table, kColourTableSize);
  } else {
    preset_colour_table(ct_);
  }
  // The same byte compute_display_attribute gives an unprotected, normal field with neither colour
  // nor highlight, so an erased screen matches such fields.
  default_attr_ = ct_[colour::kGreen];
  // One position adds at most 14 bytes to an inbound stream: in build_read_buffer, SFE, its count
  // and six two-byte pairs. set_up keeps the screen below 4096 positions, so the longest stream is
  // 3 + 14 * 4095 = 57333 bytes, within the 57360 here.
  work_.assign(14u * 4096u + 16u, 0);
  message_.clear();
  std::memcpy(terminal_id_, b_.terminal->terminal_id(), 4);
}

template <bool DB>
Engine<DB>::~Engine() {
  // Only an engine that found an entry point has something to detach. The detach call is made
  // before the path is cancelled, since it still goes through that entry.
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
  // The label fills four blank-padded bytes, longer ones being cut, and the data follows as four
  // big-endian bytes.
  uint8_t d[8] = {' ', ' ', ' ', ' ', 0, 0, 0, 0};
  for (int i = 0; i < 4 && label[i] != '\0'; ++i) d[i] = static_cast<uint8_t>(label[i]);
  store_be32(d + 4, data);
  trace8(point, nullptr, d);
}

template <bool DB>
void Engine<DB>::trace8(uint16_t point, const char* label, const uint8_t* data8) {
  // Tracing needs the area's switch at exactly 1 as well as a host and a request record, so an
  // engine bound without a record runs untraced.
  if (b_.area == nullptr || b_.area->terminal_trace != 1 || b_.host == nullptr ||
      b_.trace_request == nullptr) {
    return;
  }
  // One record serves every trace and is cleared each time, so a host that keeps entries must copy
  // them during the call.
  TraceEntry* t = b_.trace_request;
  std::memset(t, 0, sizeof *t);
  t->record = 2;
  t->type = b_.trace_type;
  t->point = static_cast<uint8_t>(point >> 8);
  t->kind = static_cast<uint8_t>(point);
  // A label is spread blank-padded over both four-byte parts; with a null label, data8 must point
  // to eight bytes, which are copied as they are.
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
  // Holds even if the device reports no size: cols_ is a divisor in place_cursor and
  // draw_positions, and wrap would not end with size_ at zero.
  if (rows_ < 1) rows_ = 1;
  if (cols_ < 1) cols_ = 1;
  // A terminal as tall as the screen leaves no spare row, so the status line overlays the last
  // data row and appears only with a message. Otherwise it has the row below: 24 rows on a 25-row
  // screen put it on row 24, counted from 0.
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
  // Whole rows are given up until the size is below 4096, and the status row moves up with them.
  // 60 rows of 80 columns (4800) become 51 rows (4080).
  while (size_ >= 4096) {
    --rows_;
    --status_row_;
    size_ = rows_ * cols_;
  }
  if (rows_ != tb->rows()) tb->set_rows(static_cast<uint8_t>(rows_));
  // Positions count from 1, so 24 by 80 gives 1920 - 80 + 1 = 1841.
  last_row_start_ = size_ - cols_ + 1;
  if (overlay_ && status_mode_ == 0) status_mode_ = 1;
  cur_ = 1;
  cursor_ = 0;
  attach_detached();
  // Erasing comes last because it draws the status line, which uses the geometry set above and
  // looks at the detached block.
  erase();
}

template <bool DB>
void Engine<DB>::erase() {
  trace(engine_detail::kTrErase, "CLS-");
  // The buffers run in parallel by position: ch_ and draw_ are what the device shows, rcv_ is what
  // goes inbound, fa_ holds the field attributes and dattr_ the display attributes that read_back
  // decodes. cur_ is not touched here; set_up sets it beforehand.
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

// Brings a position into 1 to size_: with 1920 positions, 1921 becomes 1 and 0 becomes 1920.
template <bool DB>
int Engine<DB>::wrap(int p) const {
  while (p > size_) p -= size_;
  while (p < 1) p += size_;
  return p;
}

template <bool DB>
void Engine<DB>::place_cursor() {
  cur_ = wrap(cur_);
  // The device counts rows and columns from 0: position 81 at 80 columns is row 1, column 0.
  b_.device->cursor((cur_ - 1) / cols_, (cur_ - 1) % cols_);
}

// --- Positions ---------------------------------------------------------------------------------

template <bool DB>
int Engine<DB>::first_attr() const {
  for (int p = 1; p <= size_; ++p) {
    if (is_attr(p)) return p;
  }
  // Zero is not a position, so callers can test it as "no attribute".
  return 0;
}

// The search starts after p and goes once round the screen, ending at p itself. A result equal to
// p therefore means that there is no other attribute.
template <bool DB>
int Engine<DB>::next_attr(int p) const {
  int q = p;
  for (int i = 0; i < size_; ++i) {
    q = next(q);
    if (is_attr(q)) return q;
  }
  return p;
}

// Walks backwards from p, counting p itself, so an attribute position belongs to the field it
// starts; 0 means no field.
template <bool DB>
int Engine<DB>::field_attr_position(int p) const {
  int q = p;
  for (int i = 0; i < size_; ++i) {
    if (is_attr(q)) return q;
    q = prev(q);
  }
  return 0;
}

// Does nothing unless cur_ is on an attribute. Attributes with both the protected and numeric bits
// (autoskip) are passed, and cur_ ends just after the first other one. The round count ends the
// walk when every field is autoskip.
template <bool DB>
void Engine<DB>::skip_to_next_field() {
  for (int i = 0; i <= size_ && is_attr(cur_); ++i) {
    if ((fa_[cur_] & (ds::kAttrProtected | ds::kAttrNumeric)) ==
        (ds::kAttrProtected | ds::kAttrNumeric)) {
      int n = next_attr(cur_);
      // A lone autoskip field has no successor, so its own first position is taken.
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
    // An attribute at the current address itself counts, so a tab from there enters that field.
    // With none on the screen, cur_ stays as it was.
    if (is_attr(p)) break;
    p = next(p);
  }
  if (!is_attr(p)) return;
  cur_ = p;
  // Autoskip fields are passed; the first other field takes the current address.
  for (int i = 0; i < size_; ++i) {
    if ((fa_[cur_] & 0x30) == 0x30) {
      int n = next_attr(cur_);
      // Back at the start, or with no other attribute to go to, the walk gives up and cur_ stays
      // on the last autoskip attribute reached.
      if (n == start || n == cur_) return;
      cur_ = n;
    } else {
      cur_ = next(cur_);
      return;
    }
  }
}

}  // namespace qrv
