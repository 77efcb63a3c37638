// The assign command: values that describe the task, its terminal, its program and the
// region, one per option of the list (the 16-byte entries of api/vosk_commands.h).
#include <cstring>

#include "global/records/terminal_block.h"
#include "platform/bytes/bytes.h"
#include "task/qrveexin/exin.h"

namespace qrv {
namespace {

// Answers a list of 16-byte entries, each a code and a target address, by writing the value the
// code selects to that target. The command routine first measures the list, then passes the
// entries in order to one object whose switch picks the source field and the helper that writes
// it. The helpers share the current target and the terminal found at construction, so the target
// must be set before a helper runs. A value that is not available raises a condition instead of
// being written, and the entries after it are still served.
constexpr std::size_t kEntrySize = 16;
constexpr int kMaxEntries = 85;           // the terminator included
constexpr uint16_t kEnd = 0xFFFF;
constexpr uint8_t kTriggerStart = 2;      // schedule element kind of a trigger-started task

// What one code needs and gives.
enum class Need : uint8_t { kNone, kTerminal, kMap };

class Assign {
 public:
  explicit Assign(Command& c) : c_(c) {
    TerminalBlock* t = c.block != nullptr ? c.block->terminal : nullptr;
    tb_ = t;
    // A terminal block in state 0 counts as no terminal, although tb_ keeps pointing at it.
    has_terminal_ = t != nullptr && t->state() != 0;
  }

  // Serves one entry.
  void serve(uint16_t code, uint8_t* to) {
    to_ = to;
    // The image depends on tb_ alone, so codes without a term() test, such as 45 and 80, read the
    // block even in state 0. Without a block they read zeros_ instead of going through a null
    // pointer.
    const uint8_t* img = tb_ != nullptr ? tb_->image : zeros_;
    ExecVector& v = *c_.v;
    switch (code) {
      case 1: text(v.abend_code, 4); break;
      case 2: case 22: case 23: case 37: case 62: byte(0); break;
      case 3: blanks(8); break;
      case 4: if (term()) half(img[0x29]); break;
      case 5: if (term()) half(img[0x28]); break;
      case 6: case 7: case 12: case 18: case 24: case 42: case 46: case 55: case 59: case 66:
      case 68: case 72: case 75: case 76: case 83:
        if (term()) byte(0);
        break;
      case 8: text(c_.area != nullptr ? c_.area->region_name : blank8_, 8); break;
      case 9: case 10: case 48: zeros(8); break;
      case 11: zeros(64); break;
      case 13: blanks(1); break;
      case 14: if (term()) byte(img[0x3c]); break;
      // The length is copied byte for byte as the region holds it, unlike the values sent through
      // half(), which are put in big-endian order first.
      case 15: held(c_.area != nullptr ? reinterpret_cast<const uint8_t*>(&c_.area->cwa_length) : zeros_, 2); break;
      case 16: case 63: if (term()) half(img[0x23]); break;
      case 17: case 64: if (term()) half(img[0x22]); break;
      case 19: if (map()) half(0); break;
      case 20: case 21: c_.condition(kRespInvreq, kRcodeInvreq, 3); break;
      case 25: if (term()) byte(img[0x3d]); break;
      case 26: terminal_id(); break;
      // The test for 3 comes first and wins over the plain terminal answer. Without a block the
      // image is all zeros, so the result falls through to 0x00.
      case 27: byte(img[0x3f] == 3 ? 0x08 : has_terminal_ ? 0x01 : 0x00); break;
      case 28: if (term()) held(img + 0x2a, 2); break;
      case 29: if (term()) held(img + 0x2c, 2); break;
      case 30: if (term()) byte(img[0x3e]); break;
      case 31: case 52: if (term()) byte(img[0x37]); break;
      case 32: zeros(60); break;
      case 33: half(0); break;
      case 34: if (term()) blanks(2); break;
      case 35: if (term()) byte(img[0x3f]); break;
      case 36: if (map()) byte(0); break;
      case 38: held_map(v.bms_column); break;
      case 39: held_map(v.bms_height); break;
      case 40: held_map(v.bms_line); break;
      case 41: held_map(v.bms_width); break;
      case 43: byte(c_.ebcdic() ? 0xE4 : 0x55); break;
      case 44: if (term()) text(img + 0x04, 8); break;
      case 45: text(img + TerminalBlock::kPendingTransaction, 4); break;
      case 47: if (term()) held(img + 0x33, 3); break;
      case 49: if (term()) text(img + 0x30, 3); break;
      case 50: zeros(3); break;
      case 51: text(v.first_abend, 4); break;
      case 53: held_map(v.bms_page); break;
      case 54: if (map()) blanks(2); break;
      case 56: if (term()) blanks(6); break;
      case 57:
        // Two things must hold: a terminal in use and state 5. If either fails the entry gets the
        // same condition as a missing terminal, and the target stays as it was.
        if (has_terminal_ && img[TerminalBlock::kState] == 5) {
          text(img + 0x4c, 4);
        } else {
          c_.condition(kRespInvreq, kRcodeInvreq, 5);
        }
        break;
      case 58: text(v.top != nullptr ? v.top->name : blank8_, 8); break;
      case 60:
        if (const uint8_t* e = trigger_element()) {
          text(e + 0x1c, 4);
        } else {
          c_.condition(kRespInvreq, kRcodeInvreq, 4);
        }
        break;
      case 61: blanks(1); break;
      case 65: if (term()) half(0); break;
      case 67: text(v.pc.start_code, 2); break;
      case 69: text(c_.area != nullptr ? c_.area->system_id : blank8_, 4); break;
      case 70: half(c_.pcb != nullptr ? reinterpret_cast<const uint8_t*>(c_.pcb)[0x2d] : 0); break;
      case 71: half(tb_ != nullptr ? tb_->extra_length : 0); break;
      case 73: { const uint8_t b[2] = {0xBE, 0x00}; held(b, 2); break; }
      case 74: half(img[0x2e]); break;
      case 77: half(v.transaction_def != nullptr ? v.transaction_def->priority : 0); break;
      case 78: half(static_cast<uint16_t>(v.twa_length)); break;
      case 79: if (term()) byte(img[0x3a]); break;
      case 80: text(img + 0x0c, 8); break;
      case 81: if (term()) blanks(20); break;
      case 82: half(img[0x2f]); break;
      default: c_.condition(kRespInvreq, kRcodeInvreq); break;
    }
  }

 private:
  // Guards a terminal value: when it returns false the condition is already raised, so the caller
  // just skips the write.
  bool term() {
    if (has_terminal_) return true;
    c_.condition(kRespInvreq, kRcodeInvreq, 5);
    return false;
  }
  // Same pattern as term(), with reason 2, for values that exist only once a map position is
  // recorded.
  bool map() {
    if (c_.v->map_position != 0) return true;
    c_.condition(kRespInvreq, kRcodeInvreq, 2);
    return false;
  }
  void held(const void* p, std::size_t n) {
    // A null target drops the value without a condition. The term() and map() tests run before
    // this point, so they can still raise one for such an entry.
    if (to_ != nullptr) std::memcpy(to_, p, n);
  }
  void byte(uint8_t b) { held(&b, 1); }
  // A placement field of the last map sent, when a send map recorded one.
  void held_map(const uint8_t (&field)[2]) {
    if (map()) held(field, 2);
  }
  void half(uint16_t v) {
    uint8_t b[2];
    // Stored high byte first whatever the host order: 258 becomes 01 02.
    store_be16(b, v);
    held(b, 2);
  }
  void zeros(std::size_t n) {
    if (to_ != nullptr) std::memset(to_, 0, n);
  }
  void blanks(std::size_t n) {
    if (to_ != nullptr) std::memset(to_, c_.ebcdic() ? 0x40 : 0x20, n);
  }
  // A text value, converted for an EBCDIC program.
  void text(const void* p, std::size_t n) {
    // Character values must come through here and binary ones through held(), because converting a
    // binary byte would change it.
    if (to_ != nullptr) c_.to_app(p, to_, n);
  }
  const uint8_t* trigger_element() const {
    // Byte 0x2c of the schedule element holds its kind. Any other kind gives null, so callers read
    // the four bytes at 0x1c only from a trigger element.
    const auto* e = reinterpret_cast<const uint8_t*>(c_.v->schedule_element);
    return e != nullptr && e[0x2c] == kTriggerStart ? e : nullptr;
  }
  // Code 26: the terminal, or the trigger that started a task without one (which clears a
  // condition set before).
  void terminal_id() {
    if (has_terminal_) {
      // The id is converted only while eibresp is zero; otherwise its four bytes are copied as
      // stored.
      if (vosk_be32(c_.eib->eibresp) == 0) text(tb_->image, 4); else held(tb_->image, 4);
      return;
    }
    const uint8_t* e = trigger_element();
    if (e == nullptr) {
      c_.condition(kRespInvreq, kRcodeInvreq, 5);
      return;
    }
    c_.condition(0, 0, 0);
    text(e + 0x1c, 4);
  }

  Command& c_;
  TerminalBlock* tb_ = nullptr;
  bool has_terminal_ = false;
  uint8_t* to_ = nullptr;
  // As large as a terminal image, so every image offset used in serve() can also be read from
  // here.
  const uint8_t zeros_[kTerminalImageSize] = {};
  const char blank8_[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
};

uint8_t* target_of(uint8_t* entry) {
  uint8_t* p = nullptr;
  // The address is the host pointer in the second half of the entry. Copying it out avoids any
  // need for the caller's list to be aligned.
  std::memcpy(&p, entry + 8, sizeof p);
  return p;
}

}  // namespace

void assign(Command& c) {
  auto* list = c.arg(1);
  if (list == nullptr) return;
  // A list without its terminator within 85 entries is refused before anything is written.
  int count = 0;
  while (count < kMaxEntries && load_be16(list + count * kEntrySize) != kEnd) ++count;
  // The count reaches 85 only if none of entries 0 to 84 is the terminator. A list of 84 codes
  // with the terminator at index 84 still passes.
  if (count == kMaxEntries) {
    c.condition(kRespInvreq, kRcodeInvreq, 1);
    return;
  }
  Assign a(c);
  for (int i = 0; i < count; ++i) {
    uint8_t* e = list + i * kEntrySize;
    a.serve(load_be16(e), target_of(e));
  }
}

}  // namespace qrv
