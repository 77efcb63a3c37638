// The screen engine's outbound side: terminal requests, write commands, orders, structured fields.
#pragma once

#include "global/records/anchor.h"
#include "platform/bytes/bytes.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/reader.h"
#include "terminal/engine/engine_core.h"
#include "global/records/terminal_block.h"

namespace qrv {

// Pointer and length are reset together, so process_terminal_request finds no request the next
// time. Anything still needed from the request must be copied before this call.
template <bool DB>
void Engine<DB>::free_request() {
  TerminalBlock* tb = b_.terminal;
  if (tb->request != nullptr) b_.host->free_task_storage(tb->request);
  tb->request = nullptr;
  tb->request_length = 0;
}

// Carries out one request: a write, a read, a disconnect, or a write with a second command in its
// third byte. Reads are answered only while the requester is busy, which means it waits for the
// data.
template <bool DB>
void Engine<DB>::process_terminal_request() {
  using namespace engine_detail;
  TerminalBlock* tb = b_.terminal;
  if (b_.printer != nullptr) {
    printer_request();
    return;
  }
  const uint8_t state = b_.request != nullptr ? b_.request->state : 0;
  trace(kTrEntry, "PTRQ", tb->request_length);
  if (tb->request_length == 0 || tb->request == nullptr) {
    if (state == kRequesterBusy) trace(kTrEmpty, "zero", 0);
    tb->request_length = 0;
    return;
  }
  uint32_t length = tb->request_length > ds::kMaxRequest ? ds::kMaxRequest : tb->request_length;
  const uint8_t* req = tb->request;
  // Both command bytes are copied now because the request storage is freed before the second one
  // is carried out.
  const uint8_t command = req[0];
  uint8_t raw = length > 2 ? req[2] : 0;
  bool erase_first = false;
  // The erase flag is added onto the second command, so subtracting it leaves the plain command,
  // or 0 if there is none.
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
    // The wait can end with a disconnect, and then no input is built or handed back.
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
    // A waiting requester would get no answer to an unknown command, so the session ends with an
    // error. Reads that nobody waits for are only traced.
    if (waits && command != ds::kCmdReadModified && command != ds::kCmdReadBuffer) {
      disconnect_ = kDisconnectError;
    }
    trace(kTrBadCommand, "errc", command);
  }
  if (was_write && raw != 0) {
    if (raw == ds::kCmdReadModified || raw == ds::kCmdReadBuffer) {
      if (waits) {
        // wait_for_aid moves cur_ with the user's keys. The old value is put back, while cursor_
        // keeps the place where the user stopped.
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

// Applies the erase or tag reset first, then the orders or structured fields, and last the effects
// of the write control character, which need the finished screen.
template <bool DB>
void Engine<DB>::write_command(const uint8_t* req, uint32_t length, uint8_t command) {
  using namespace engine_detail;
  // A one-byte request has no control character, and a blank stands in for it.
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
  // Without the restore bit the inhibit message stays up, and data_key refuses data while a
  // message is shown.
  if (wcc & ds::kWccRestore) {
    clear_status_message();
  } else {
    set_status_message(kMsgInhibit);
  }
  redraw();
  if (wcc & ds::kWccAlarm) b_.device->beep();
  // Printing comes after the orders, as print_screen passes on the ch_ they have just filled.
  if (wcc & ds::kWccStartPrinter) print_screen();
  trace(kTrWrite, "writ", length);
}

// Walks fields made of a type byte, a two-byte big-endian length and data. The length counts its
// own three header bytes, so 7 means four bytes of data.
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
    // A length under 3 would not get past the header and could loop forever; a length past the end
    // would read outside the request.
    if (len < 3 || start + len > r.length()) {
      trace(engine_detail::kTrCut, "wsfl", len);
      return;
    }
    if (head[0] == 0xF0) {
      uint32_t n = len - 3u;
      for (int i = 0; i < 4; ++i) {
        // The identifier always fills four characters: shorter data is padded with blanks and
        // longer data is cut.
        terminal_id_[i] = i < static_cast<int>(n) ? req[start + 3 + i] : ' ';
      }
    }
    // The next field is found from the length alone, so types not handled here are skipped.
    r.seek(start + len);
  }
}

// Interprets orders and data, with cur_ as the write position. The visible cursor_ changes only
// with IC. Each way out goes through after_orders, because the loop leaves data positions without
// their field's attribute.
template <bool DB>
void Engine<DB>::orders_loop(const uint8_t* req, uint32_t length, uint32_t start) {
  using namespace engine_detail;
  ds::StreamReader r(req, length, start);
  cur_ = wrap(cursor_ + 1);
  // Reads the pairs of SFE and modify field into the pending state; false when cut.
  auto pairs = [&](uint8_t count) -> bool {
    for (uint8_t k = 0; k < count; ++k) {
      uint8_t pair[2];
      if (!r.take(pair, 2)) return false;
      switch (pair[0]) {
        case ds::kTypeField: pending_.attr = ds::code_value(pair[1]) & 0x3F; break;
        // The high half is forced on, so 2 and 0xF2 mean the same value.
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
    // The order byte is only peeked at and stays in the stream for the main loop.
    while (r.peek(&b) && !ds::is_order(b)) {
      r.skip(1);
      // An old attribute here would split the new field. after_orders later fills in the field's
      // own attribute.
      fa_[cur_] = 0;
      dattr_[cur_] = 0;
      ch_[cur_] = non_display ? ' ' : b;
      rcv_[cur_] = b;
      cur_ = next(cur_);
    }
  };
  auto start_field = [&](uint8_t attr6, uint8_t dattr, uint8_t ext) {
    // The attribute takes up a screen position of its own, and the field's data starts at the next
    // one.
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
        // Once a field was started by SFE the format stays extended; a later SF does not lower it.
        if (format_ != kFormatExtended) format_ = kFormatFields;
        start_field(attr6, compute_display_attribute(attr6, 0, 0), 0);
        break;
      }
      case ds::kOrderSFE: {
        uint8_t count;
        if (!r.take(&count)) goto cut;
        format_ = kFormatExtended;
        // SFE starts from nothing, so no type of an earlier field carries over. MF below clears
        // attribute, highlight and colour but leaves ext.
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
        // Addresses count from 0: address 80 is position 81. A bad address is traced and moves the
        // position on by one.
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
          // The stop position is not filled: from 11 to address 20, positions 11 to 20 are set.
          // The test comes after the first step, so a stop equal to the current position fills the
          // whole screen.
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
          // Counts up to the stop position, wrapping if needed: from 1900 to position 11 of 1920
          // that is 1920 - 1900 + 11 = 31. Equal positions give the whole screen.
          int count = stop_pos > cur_ ? stop_pos - cur_ : size_ - cur_ + stop_pos;
          erase_unprotected_run(cur_, count);
          cur_ = stop_pos;
        } else {
          trace(kTrBadAddress, "erre", stop);
        }
        break;
      }
      case ds::kOrderNL: case ds::kOrderCR: case ds::kOrderEM: case ds::kOrderFF:
        // A printer keeps them in the displayed screen, where printing acts on them.
        rcv_[cur_] = b;
        ch_[cur_] = b_.printer != nullptr ? b : ' ';
        fa_[cur_] = 0;
        dattr_[cur_] = draw_[cur_] = default_attr_;
        cur_ = next(cur_);
        break;
      default:
        ch_[cur_] = b;
        rcv_[cur_] = b;
        // This must be tested before fa_ is cleared. Overwriting an attribute may remove the last
        // field, so after_orders has to determine the format again.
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
  // What was written before the cut stays, and after_orders still has to bring the screen into a
  // consistent state.
  trace(kTrCut, "cut ", r.index());
  after_orders();
}

// Settles the format and then spreads each field's attributes over its positions, which
// is_protected at the cursor and the other tests of single positions build on.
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
    // Starting at the first attribute and wrapping puts the positions before it into the last
    // field: with attributes at 10 and 1900, positions 1 to 9 belong to the field at 1900.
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
  // The run may start inside a field, so its attribute is looked up first. In an unformatted
  // screen it counts as 0 and nothing is protected by it.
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

// Besides erasing, this clears the AID and puts the cursor into an unprotected field, or at
// position 1 if there is none. When it comes before a write, that cursor_ is where orders_loop
// starts.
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

}  // namespace qrv
