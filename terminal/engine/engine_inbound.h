// The screen engine's inbound side: read modified and read buffer streams, and their hand-back.
#pragma once

#include <cstring>

#include "platform/bytes/bytes.h"
#include "terminal/datastream/datastream.h"
#include "terminal/engine/engine_core.h"
#include "global/records/terminal_block.h"

namespace qrv {

template <bool DB>
void Engine<DB>::append(uint8_t b) {
  // A full buffer drops the byte, so the length never passes the buffer's end.
  if (built_length_ < work_.size()) work_[built_length_++] = b;
}

template <bool DB>
void Engine<DB>::send_field(int a, int next_pos) {
  append(ds::kOrderSBA);
  uint8_t addr[2];
  // Positions count from 1 and stream addresses from 0, so the attribute's position is already the
  // address of the data after it: an attribute at 1 sends address 1, one at 1920 of 1920 sends 0.
  ds::encode_address(static_cast<uint32_t>(a % size_), addr);
  append(addr[0]);
  append(addr[1]);
  for (int p = next(a); p != next_pos && !is_attr(p); p = next(p)) {
    // Nulls are left out, so the characters after a gap close up in the stream.
    if (rcv_[p] != 0) append(rcv_[p]);
  }
}

template <bool DB>
void Engine<DB>::build_read_modified() {
  using namespace engine_detail;
  trace(kTrReadModified, "RMOD", 0);
  // The first three bytes are left for the AID and cursor address, which hand_back fills in.
  built_length_ = 3;
  if (!formatted()) {
    for (int p = 1; p <= size_; ++p) {
      if (rcv_[p] != 0) append(rcv_[p]);
    }
  } else {
    int first = first_attr();
    if (first != 0) {
      int a = first;
      // Goes round the fields once, back to the first. A lone field is its own successor and ends
      // the loop after one pass.
      do {
        int n = next_attr(a);
        bool send = (fa_[a] & ds::kAttrModified) != 0;
        if (!send) {
          // A modified bit on a data position counts for its field and is moved up to the
          // attribute, where it stays for later reads.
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
    // Unlike read modified, this runs straight from position 1 to the end: the tail of a field
    // that wraps goes out first, ahead of any order. Nulls are kept, so each character's place
    // follows from the count.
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
        // The count goes out before its pairs, so it must agree with the conditions on the appends
        // below. Colour and highlight give 3 pairs, 8 bytes in all.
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
  // Tells hand_back to send the whole stream even when the AID is a short-read one.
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
  // Cleared before the early returns, so a failed hand-back does not carry it into the next read.
  rb_marker_ = false;
  // A stream still waiting is left in place and the terminal marked disconnected; overwriting the
  // pointer would lose its storage.
  if (tb->request_length != 0) {
    disconnect_ = kDisconnectError;
    trace(kTrUnreturned, "errt", tb->request_length);
    return;
  }
  // A short read carries the AID and cursor address alone, whatever was built.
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
  // The storage now belongs to the terminal block, and whoever takes the stream must free it.
  tb->request = data;
  tb->request_length = length;
}

}  // namespace qrv
