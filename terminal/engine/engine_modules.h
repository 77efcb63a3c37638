// The screen engine's outside modules: the print program for print screen and the detached screen.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "terminal/datastream/datastream.h"
#include "terminal/engine/detached.h"
#include "terminal/engine/engine_core.h"

namespace qrv {

// --- Print screen -----------------------------------------------------------------------------

template <bool DB>
void Engine<DB>::print_screen() {
  using namespace engine_detail;
  // The status message is drawn and refreshed before the call, so the user sees it while the print
  // program runs.
  trace8(kTrPrint, "PRT-SCRN", nullptr);
  set_status_message(kMsgPrinting);
  draw_status_line();
  b_.device->refresh();
  uint8_t size_be[2], cols_be[2];
  store_be16(size_be, static_cast<uint16_t>(size_));
  store_be16(cols_be, static_cast<uint16_t>(cols_));
  int32_t rc = 0;
  // The program gets the displayed characters, not rcv_, so non-display fields print as blanks.
  // Position 0 of the buffer is unused, and the size and column count go as big-endian halfwords.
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
    // From here on the module is loaded, so each failure has to cancel it before returning.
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

// Trades the screen with the detached side through the shared buffer: export the image, clear the
// done flag, wait for 0xFF, import the answer. False means that the keyboard is to be read as
// usual.
template <bool DB>
bool Engine<DB>::detached_input() {
  // The other side changes these flags while this loop runs, so they are read and written
  // atomically.
  std::atomic_ref<uint8_t> owner(detached_[kDetachedOwner]);
  if (owner.load(std::memory_order_acquire) != 0xFF) return false;
  const int n = size_ < kDetachedImage ? size_ : kDetachedImage;
  // Export: attribute positions into the field list, everything else as received.
  int fields = 0;
  // A zero entry ends the list on import, so leftovers of an earlier exchange must be cleared.
  std::memset(detached_ + kDetachedFields, 0, kDetachedFieldBytes - kDetachedFields);
  for (int p = 1; p <= n; ++p) {
    if (is_attr(p)) {
      detached_[p - 1] = ds::kCodeEbcdic[fa_[p] & 0x3F];
      if (fields < kDetachedMaxFields) {
        store_le16(detached_ + kDetachedFields + 2 * fields, static_cast<uint16_t>(p));
        uint8_t colour_value, highlight;
        read_back(dattr_[p], &colour_value, &highlight);
        // Colours 0xF1 and up become numbers from 3, and the highlight goes into the high half:
        // 0xF2 with underscore gives 4 | 0x20 = 0x24.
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
  // The release order makes the exported image visible before the cleared flag.
  done.store(0, std::memory_order_release);
  for (;;) {
    // The detached side has let go, so nothing is imported and key_step goes on with the keyboard.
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
    // An entry outside the exchanged image is skipped but still counts as listed.
    if (p < 1 || p > n) continue;
    // Attributes come first, since the next loop uses is_attr to tell which bytes are data. This
    // reverses the export's coding of the low six bits.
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
    // The walk starts at the first attribute and wraps, so positions before it get the last
    // field's attribute. Where the attribute has a bit of 0x0A set, ch_ keeps its old content.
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
  // The same effects as Clear on the keyboard, after the import so that the erased screen is what
  // remains.
  if (aid_ == ds::kAidClear) erase();
  entered_ = true;
  aid_received_ = true;
  input_complete_ = true;
  return true;
}

}  // namespace qrv
