// The screen engine's drawing: rows, the status line, and display attributes to and from colours.
#pragma once

#include <cstring>
#include <string>

#include "terminal/datastream/datastream.h"
#include "terminal/engine/detached.h"
#include "terminal/engine/engine_core.h"

namespace qrv {

namespace engine_detail {

// Colour order of X'F1'-X'F7': blue, red, pink, green, turquoise, yellow, white.
inline constexpr int kNormal[7] = {colour::kBlue,  colour::kRed,       colour::kPink,
                                   colour::kGreen, colour::kTurquoise, colour::kYellow,
                                   colour::kWhite};
// Turquoise has no underscore form; its -1 must be tested before the colour table is indexed with
// it.
inline constexpr int kUnderscore[7] = {colour::kBlueUnderscore,  colour::kRedUnderscore,
                                       colour::kPinkUnderscore,  colour::kGreenUnderscore,
                                       -1,                       colour::kYellowUnderscore,
                                       colour::kWhiteUnderscore};
// Reverse forms: 17 blue, 18 green, 19 turquoise, 20 red, 21 pink, 22 yellow, 23 white.
inline constexpr int kReverse[7] = {17, 20, 21, 18, 19, 22, 23};
// Taken for non-display fields with reverse highlight, in the same colour order as the tables
// above.
inline constexpr int kNonDisplay[7] = {31, 32, 33, 34, 35, 36, 37};

}  // namespace engine_detail

// --- Status line ---------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::set_status_message(const std::string& text) {
  // Stores the text only; it shows at the next draw_status_line.
  message_ = text;
}

template <bool DB>
std::string Engine<DB>::status_line() const {
  // Built at 132 columns with fixed places and cut to the screen width at the end, so at 40
  // columns the insert mark at 49 and the identifier at 75 fall away.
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
    // Control characters would upset the display, so they become blanks.
    line[75 + i] = (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  }
  std::string msg = message_;
  bool blank = msg.find_first_not_of(' ') == std::string::npos;
  // While the detached block's owner byte is X'FF', any message but blank or the system one is
  // shown as the inhibit text. Only the local copy changes, so the stored message reappears once
  // the byte does.
  if (detached_ != nullptr && detached_[kDetachedOwner] == 0xFF && !blank &&
      msg != kMsgSystem) {
    msg = kMsgInhibit;
  }
  // Placed last, so a message longer than 14 characters covers the indicators. Equal lengths are
  // taken out and put in, which keeps the line at 132.
  line.replace(0, msg.size() > 132 ? 132 : msg.size(), msg.substr(0, 132));
  line.resize(static_cast<size_t>(cols_) < 132 ? static_cast<size_t>(cols_) : 132);
  return line;
}

template <bool DB>
void Engine<DB>::hide_status_line() {
  // An overlaid line is hidden by drawing the data row beneath it again; a line of its own is
  // overwritten with zero text and attributes.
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
  // Mode 0 shows the line always, mode 2 only with a non-blank message and mode 3 while the toggle
  // is on; mode 1 keeps it hidden.
  bool shown = status_mode_ == 0 || (status_mode_ == 2 && has_message) ||
               (status_mode_ == 3 && toggle_);
  if (!shown) {
    hide_status_line();
    return;
  }
  std::string line = status_line();
  // The option byte is compared with the character '0', not with binary zero.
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
  // Rows outside the data area are ignored, so callers need not check the range.
  if (row < 0 || row >= rows_) return;
  int start = row * cols_ + 1;
  if constexpr (DB) {
    if (formatted()) {
      uint8_t line[256];
      // The row is copied so that a mark for a cut pair reaches the device only; ch_ keeps the
      // real byte.
      std::memcpy(line, &ch_[start], static_cast<size_t>(cols_));
      for (int c = 0; c < cols_;) {
        if (is_double_byte_lead(line[c])) {
          if (c == cols_ - 1) {
            line[c] = '^';  // a pair cut by the row end
            break;
          }
          // Pairs are stepped over whole from the left, because a second byte may itself look like
          // a lead byte.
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
  // An end before the start means the range wrapped past the last position, so all rows are drawn.
  if (to < from) last_row = rows_ - 1, first_row = 0;
  for (int r = first_row; r <= last_row; ++r) draw_row(r);
  // The rows just drawn may include the one the status line overlays.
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
  // A colour from X'F1' to X'F7' wins over the field's default. Without one, protected fields are
  // white when intensified and turquoise otherwise, unprotected ones red and green.
  if (colour_value >= 0xF1 && colour_value <= 0xF7) {
    k = colour_value - 0xF1;
  } else if (prot) {
    k = display == ds::kAttrIntensified ? 6 : 4;
  } else {
    k = display == ds::kAttrIntensified ? 1 : 3;
  }
  uint8_t a = ct_[kNormal[k]];
  if (display == ds::kAttrNonDisplay) {
    // Non-display with reverse keeps a colour of its own if the option allows it. The colour is
    // found by its table byte, so when two colours share a byte the earlier one is taken. Other
    // non-display fields all get entry 38.
    if (ct_[colour::kNonDisplayMapOption] != '0' && highlight == ds::kHighlightReverse) {
      for (int i = 0; i < 7; ++i) {
        if (a == ct_[kNormal[i]]) return ct_[kNonDisplay[i]];
      }
    }
    return ct_[38];
  }
  switch (highlight) {
    case ds::kHighlightReverse:
      // With the single reverse form the colour is not kept in the attribute.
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

// Undoes compute_display_attribute by searching the table: blink bits come off first, then normal,
// reverse and underscore forms are tried. The first match wins where entries share a byte. Zero in
// either output means "none". A field given no colour can still read back one: default green gives
// X'F4' unless an earlier colour has the same byte.
template <bool DB>
void Engine<DB>::read_back(uint8_t a, uint8_t* colour_out, uint8_t* highlight) const {
  using namespace engine_detail;
  *colour_out = 0;
  *highlight = 0;
  uint8_t blink = ct_[colour::kBlinkBits];
  // Zero blink bits would match every attribute, hence the first test.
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
  // Underscore is drawn as the colour's underscore form (its normal form where it has none)
  // with the underscore bits or-ed in.
  const uint8_t under = ct_[19];
  for (int k = 0; k < 7; ++k) {
    const uint8_t form = kUnderscore[k] >= 0 ? ct_[kUnderscore[k]] : ct_[kNormal[k]];
    if (a == (form | under) || (kUnderscore[k] >= 0 && a == form)) {
      *colour_out = static_cast<uint8_t>(0xF1 + k);
      *highlight = ds::kHighlightUnderscore;
      return;
    }
  }
  // The shared reverse form, tried last; it tells nothing of the colour, which stays 0.
  if (ct_[colour::kReverseBits] != 0 && a == ct_[colour::kReverseBits]) {
    *highlight = ds::kHighlightReverse;
  }
}

}  // namespace qrv
