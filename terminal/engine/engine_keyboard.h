// The screen engine's keyboard: the wait for an AID, function keys, data keys and field editing.
#pragma once

#include <string>

#include "global/records/anchor.h"
#include "terminal/datastream/datastream.h"
#include "terminal/engine/engine_core.h"

namespace qrv {

namespace engine_detail {

// Internal codes of the keyboard service's function-key codes (0: none).
inline int translate_function(uint8_t code) {
  // The ranges shift by a fixed offset: code 13 becomes 38 and code 20 becomes 45, which aid_of
  // then reads as kAidPF[14] and kAidPF[21]. Codes 21 to 40 become 46 to 65, for which
  // function_key has no case.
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
  // The internal codes of the PF keys are not contiguous: 1 to 12 give indexes 0 to 11, 36 to 45
  // give 12 to 21, and 71 and 72 give 22 and 23.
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

// translate_function never returns this code; key_step sets it for character code 10 and for
// service keys.
inline constexpr int kEnter = 80;

}  // namespace engine_detail

// Runs key_step until something sets input_complete_. The result is true only if an AID was set,
// by a key or by the detached screen; a hang-up, an ended conversation or a successful poll() ends
// the wait with false.
template <bool DB>
bool Engine<DB>::wait_for_aid() {
  using namespace engine_detail;
  trace(kTrAccept, "acpt", cursor_);
  // cursor_ counts from 0 and cur_ from 1, so cursor_ 0 is position 1. A cursor beyond the screen
  // starts at the first position.
  if (cursor_ >= size_) cursor_ = 0;
  cur_ = cursor_ + 1;
  if constexpr (DB) {
    // The wait must not start on the second byte of a pair, or the first key typed would split it.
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
  // The system message goes up after any accepted input or while a requester is busy. A wait that
  // poll() ends untouched leaves the status line as it is.
  if (entered_ || busy) {
    set_status_message(kMsgSystem);
    draw_status_line();
  }
  b_.device->refresh();
  trace(kTrAccepted, "ACPT", aid_);
  return aid_received_;
}

// Handles one event of the wait: detached input, a timeout or hang-up, or one key sent to data_key
// or function_key. It ends the wait only by setting input_complete_.
template <bool DB>
void Engine<DB>::key_step() {
  using namespace engine_detail;
  draw_status_line();
  // A true result means the detached screen has already set the AID and completed the input, so no
  // key may be read.
  if (detached_ != nullptr && detached_input()) return;
  place_cursor();
  b_.device->refresh();
  KeyRecord k = b_.device->wait_key();
  if (k.type == kKeyNone) {
    const bool busy = b_.request != nullptr && b_.request->state == kRequesterBusy;
    if (k.code == kNoKeyTimeout) {
      // The host is polled only while nothing was entered. Even a cursor key sets entered_, so a
      // timeout then no longer ends the wait in the middle of the user's work.
      if (!busy && !entered_ && b_.host->poll()) input_complete_ = true;
      if (busy && b_.host->conversation_ended()) {
        disconnect_ = kDisconnectError;
        input_complete_ = true;
      }
    } else if (k.code == kNoKeyHangUp) {
      disconnect_ = kDisconnectRequested;
      input_complete_ = true;
    } else if (k.code == 9) {
      // Keys typed ahead are thrown away together with the rejected one.
      b_.device->beep();
      while (b_.device->key_waiting()) b_.device->read_key();
    }
    return;
  }
  int code = 0;
  bool data = false;
  if (k.type == kKeyFunction) {
    code = translate_function(k.code);
    // A function key without a translation goes on as data code 0, which data_key refuses in every
    // kind of field.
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
    // An unknown key type is also turned into code 0. Setting the character type keeps it from
    // being taken for a pair.
    data = true;
    k.code = 0;
    k.type = kKeyCharacter;
  }
  if (data) {
    data_key(k.code, k.second, k.type == kKeyDoubleByte);
  } else {
    // Only function keys clear the message. data_key must still see it, because it refuses input
    // while message_ holds text.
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
  // This is set before the key is looked at, so even a key without any effect stops the polling in
  // key_step.
  entered_ = true;
  if (uint8_t aid = aid_of(code); aid != 0) {
    aid_ = aid;
    aid_received_ = true;
    input_complete_ = true;
    return;
  }
  switch (code) {
    // Clear has no entry in aid_of because, besides giving an AID, it erases the screen and moves
    // the cursor to position 1.
    case 17:  // CLEAR
      erase();
      aid_ = ds::kAidClear;
      cur_ = 1;
      aid_received_ = true;
      input_complete_ = true;
      break;
    case 18:  // new line
      // Goes to column 1 of the next row: with 80 columns, position 85 gives (84 / 80 + 1) * 80 +
      // 1 = 161. Past the last row it wraps to 1.
      cur_ = ((cur_ - 1) / cols_ + 1) * cols_ + 1;
      if (cur_ > size_) cur_ = 1;
      if (formatted()) tab();
      break;
    case 13:
      // Adding the screen size keeps the column: with 1920 positions and 80 columns, 5 becomes -75
      // and then 1845, again the fifth column.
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
        // From a lead byte the cursor takes two steps, so that it lands behind the pair and not
        // inside it.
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
      // With the overlay on, mode 0 is left out and the cycle runs 1, 2, 3, 1.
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

// Works for data positions too, because after_orders copies the field's ext_ to each of its
// positions.
template <bool DB>
bool Engine<DB>::double_byte_field(int p) const {
  if constexpr (DB) return (ext_[p] & ds::kExtDoubleByte) != 0;
  return false;
}

// Replays the shift codes from the field's attribute up to, but not including, p: 0x0E opens
// double-byte text and 0x0F closes it. A cursor on the 0x0E is therefore outside the text, and one
// on the 0x0F is still inside.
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

// A trail byte can have the value of a lead byte, so pairs are counted off from the start of the
// row. With lead values in columns 1, 2 and 3, column 2 is a trail byte and column 3 starts a new
// pair.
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

// Checks the key against the message, the protection and the field type before anything is stored,
// then overwrites through store or makes room through insert_run.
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
  // fa_ can be tested at the cursor itself since after_orders spreads the attribute over the
  // field. The range 0x2C to 0x39 is, in ASCII, comma, minus, period, slash and the digits.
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
          // A pair needs two positions, and the second must not overwrite the next field's
          // attribute. The check comes before the first store so that half a pair is never left
          // behind.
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
      // Outside double-byte text the pair brings its own shift codes and takes four positions,
      // which are inserted even when insert mode is off.
      insert_run(4, framed);
      return;
    }
    if (in_text && insert_ && rcv_[cur_] != 0) {
      // A single byte inserted into double-byte text closes the text before itself and opens it
      // again after, so the pairs on both sides stay framed.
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

// Overwrites one position and moves on, skipping to the next field when an attribute is reached.
// ch_ is what is shown and rcv_ what was entered: in a non-display field ch_ gets a blank while
// rcv_ keeps the key.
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
    // Inserting X before A B 0 C 0 drops the first null and collects A B C 0, which gives X A B C
    // 0. Nulls beyond the needed ones keep their place among the text.
    if (rcv_[p] == 0 && nulls < need) {
      ++nulls;
      continue;
    }
    run[n++] = rcv_[p];
  }
  if (nulls < need) {
    // DB serves as the beep flag: only the double-byte engine sounds the alarm for a full field.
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
  // The inserted bytes fit before `end`, so cur_ is at most size_ + 1 here and one check is
  // enough.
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
  // On an unprotected attribute the cursor is already at a field, so one step reaches its first
  // data position.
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
  // The search starts two positions back, so from the first position of a field it goes to the
  // field before: with attributes at 10 and 30, position 31 leads to 11, but 35 leads to 31.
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
  // The position just before the cursor was left out above. If it holds the only unprotected
  // attribute, the cursor stays at the start of that field.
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
  // From the last position, tab's search wraps and takes the first unprotected field of the
  // screen.
  cur_ = size_;
  tab();
}

// Closes the gap only within the row and the field: the text up to `end` moves left and nulls fill
// the freed places. A B C with the cursor on A becomes B C and a null; the cursor does not move.
template <bool DB>
void Engine<DB>::delete_char() {
  int row_end = ((cur_ - 1) / cols_ + 1) * cols_;  // last position of the row
  int end = cur_;
  while (end < row_end && !is_attr(end + 1)) ++end;  // last position of the run
  int width = 1;
  if constexpr (DB) {
    // A pair is removed as a whole, unless its lead byte is the last position of the run.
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
  // In a formatted screen the erasing wraps past the last position until it meets an attribute;
  // the counter bounds the walk to one round.
  for (int i = 0; i < size_ && !is_attr(p); ++i, p = next(p)) {
    rcv_[p] = ch_[p] = 0;
    fa_[p] |= ds::kAttrModified;
  }
  redraw();
}

}  // namespace qrv
