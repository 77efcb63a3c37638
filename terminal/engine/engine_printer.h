// The screen engine as a printer: requests without an operator, the write step that sets the
// print line length from the WCC and keeps copies of the screen, structured records, "$$EOM"
// and the read-buffer answer.
#pragma once

#include <cstring>

#include "global/records/anchor.h"
#include "platform/bytes/bytes.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/reader.h"
#include "terminal/engine/engine_core.h"

namespace qrv {

namespace engine_detail {

inline constexpr uint16_t kTrPrinterEmpty = 0x2109, kTrPrinterRecv = 0x2201;
inline constexpr uint16_t kTrPrinterBad = 0x2309, kTrPrinterRecords = 0x2409;
inline constexpr uint16_t kTrPrinterErase = 0x2501;

// The print line length a WCC (its 6-bit value) gives.
inline int printer_line_length(uint8_t wcc) {
  switch (wcc & (ds::kWccReset | ds::kWccPrinterFormat)) {
    case ds::kWccPrinterFormat: return 40;
    case ds::kWccReset: return 64;
    case ds::kWccReset | ds::kWccPrinterFormat: return 80;
    default: return 132;
  }
}

inline constexpr int kPrinterLines = 24;

}  // namespace engine_detail

template <bool DB>
void Engine<DB>::printer_request() {
  using namespace engine_detail;
  TerminalBlock* tb = b_.terminal;
  const uint8_t state = b_.request != nullptr ? b_.request->state : 0;
  const bool waits = state == kRequesterBusy;
  trace(kTrEntry, "PTRQ", (tb->request_length << 8) | state);
  if (tb->request_length == 0 || tb->request == nullptr) {
    if (waits) trace(kTrPrinterEmpty, "errq", 0);
    tb->request_length = 0;
    return;
  }
  const uint32_t length = tb->request_length > ds::kMaxRequest ? ds::kMaxRequest : tb->request_length;
  const uint8_t* req = tb->request;
  uint8_t first[8] = {'R', 'E', 'C', 'V', 0, 0, 0, 0};
  std::memcpy(first + 4, req, length < 4 ? length : 4);
  trace8(kTrPrinterRecv, nullptr, first);
  const uint8_t command = req[0];
  uint8_t raw = length > 2 ? req[2] : 0;
  if (raw >= ds::kEraseFirst) {
    raw = static_cast<uint8_t>(raw - ds::kEraseFirst);
    printer_erase_unprotected();
  }
  bool was_write = false;
  if (ds::is_write_command(command)) {
    printer_write(req, length, command);
    free_request();
    was_write = true;
  } else if (waits) {
    free_request();
    if (command == ds::kCmdReadBuffer) {
      printer_read_buffer();
    } else if (command != ds::kCmdReadModified) {
      trace(kTrBadCommand, "errc", command);  // a read modified gets no data: no operator
    }
  } else if (command == ds::kCmdDisconnect) {
    disconnect_ = kDisconnectRequested;
    free_request();
    trace(kTrDisconnect, "DISC");
  } else {
    free_request();
    disconnect_ = kDisconnectError;
    trace(kTrPrinterBad, "erri", command);
  }
  if (was_write && raw != 0) {
    if (raw == ds::kCmdReadBuffer && waits) {
      printer_read_buffer();
    } else if (raw == ds::kCmdDisconnect) {
      disconnect_ = kDisconnectRequested;
      trace(kTrDisconnect, "DISC");
    } else if (raw != ds::kCmdReadModified) {
      trace(kTrBadCommand, "errc", raw);
    }
  }
}

template <bool DB>
void Engine<DB>::printer_write(const uint8_t* req, uint32_t length, uint8_t command) {
  using namespace engine_detail;
  const uint8_t wcc = ds::code_value(length > 1 ? req[1] : ' ');
  cols_ = printer_line_length(wcc);
  rows_ = kPrinterLines;
  size_ = cols_ * rows_;
  if (cursor_ >= size_) cursor_ = 0;
  if (command == ds::kCmdEraseWrite) {
    erase();
    cursor_ = 0;
    format_ = kFormatUnformatted;
  } else if (wcc & ds::kWccResetMdt) {
    for (int p = 1; p <= size_; ++p) fa_[p] &= static_cast<uint8_t>(~ds::kAttrModified);
  }
  if (command == ds::kCmdEraseAllUnprotected) {
    printer_erase_unprotected();
  } else if (length >= 4) {
    if (command == ds::kCmdWriteStructured) {
      printer_records(req, length);
    } else {
      uint32_t start = ds::kOrdersOffset;
      if (length >= 8 && std::memcmp(req + 3, "$$EOM", 5) == 0) {
        b_.printer->print_saved();
        start = 8;
      }
      orders_loop(req, length, start);
    }
  } else {
    trace(kTrShortWrite, "wrnd", length);
  }
  if (wcc & ds::kWccRestore) {
    clear_status_message();
  } else {
    set_status_message(kMsgInhibit);
  }
  if (wcc & ds::kWccStartPrinter) {
    const bool hidden = is_attr(1) && (fa_[1] & ds::kAttrDisplayMask) == ds::kAttrNonDisplay;
    b_.printer->save_copy(ch_ + 1, cols_, hidden);
  }
  trace(kTrWrite, "writ", length);
}

// Records of type, 2-byte length (counting the three header bytes) and data: X'F0' option
// text, X'F3' the printer's name, X'FF' the end; others are skipped. A record whose length
// is below 3 or runs past the request ends them.
template <bool DB>
void Engine<DB>::printer_records(const uint8_t* req, uint32_t length) {
  using namespace engine_detail;
  ds::StreamReader r(req, length);
  while (!r.at_end()) {
    const uint32_t start = r.index();
    uint8_t head[3];
    if (!r.take(head, 3)) {
      trace(kTrPrinterRecords, "errs", start);
      return;
    }
    const uint16_t len = load_be16(head + 1);
    if (head[0] == 0xFF) return;
    if (len < 3 || start + len > r.length()) {
      trace(kTrPrinterRecords, "errs", len);
      return;
    }
    const uint32_t n = len - 3u;
    if (head[0] == 0xF0 || head[0] == 0xF3) {
      uint8_t text[8];
      const uint32_t width = head[0] == 0xF0 ? 4 : 8;
      for (uint32_t i = 0; i < width; ++i) text[i] = i < n ? req[start + 3 + i] : ' ';
      if (head[0] == 0xF0) {
        b_.printer->option_text(text);
      } else {
        b_.printer->printer_name(text);
      }
    }
    r.seek(start + len);
  }
}

// Erase unprotected: the unprotected positions erased, no AID, the cursor at the first
// position.
template <bool DB>
void Engine<DB>::printer_erase_unprotected() {
  trace(engine_detail::kTrPrinterErase, "EAUP");
  erase_unprotected_run(1, size_);
  aid_ = ds::kAidNone;
  cur_ = 1;
  cursor_ = 0;
}

template <bool DB>
void Engine<DB>::printer_read_buffer() {
  build_read_buffer();
  hand_back();
}

}  // namespace qrv
