// The de-edit built-in function and the operator message.
#include <string>
#include <vector>

#include "global/calls/msgblock.h"
#include "task/qrveexin/exin.h"
#include "global/records/terminal_block.h"

namespace qrv {
namespace {

// Two text services for programs: reducing an edited number to plain digits in place, and sending
// a message to the operator. The first collects digits from the right into a zero-filled buffer
// and puts the sign into the last digit. The second checks its arguments, converts the text, cuts
// it into pieces and sends each piece as a message block with the user, terminal and transaction.
// All pieces are cut and counted before the first is sent, so a text needing too many is refused
// whole.
constexpr int32_t kDeEditMax = 256;
constexpr int32_t kMessageMax = 690;
constexpr int32_t kOnePiece = 114;      // shorter texts go as one message
constexpr std::size_t kPieceLength = 69;
constexpr std::size_t kMaxPieces = 11;

// The text of `field` (at most `width` bytes) up to its first blank.
std::string word(const void* field, std::size_t width) {
  // The fields carry no guaranteed end mark, so width bounds the scan; a field filled to its width
  // is returned in full.
  const char* p = static_cast<const char*>(field);
  std::size_t n = 0;
  while (n < width && p[n] != ' ' && p[n] != '\0') ++n;
  return std::string(p, n);
}

// The pieces of `text` (followed by two blanks): a text of 114 characters or more is cut
// into pieces of at most 69, broken after a blank where one is found.
std::vector<std::string> cut(const std::string& text) {
  if (text.size() < kOnePiece) return {text};
  // The two blanks lengthen the last piece unless a cut falls at the end of the text. 114
  // characters without a blank give pieces of 69 and 47, the second being 45 characters and the
  // two blanks.
  const std::string t = text + "  ";
  std::vector<std::string> pieces;
  std::size_t s = 0;
  while (s < text.size()) {
    std::size_t end;
    if (s + kPieceLength >= t.size()) {
      end = t.size();
    } else if (t[s + kPieceLength] == ' ') {
      end = s + kPieceLength;
    } else {
      std::size_t b = s + kPieceLength;
      while (b > s && t[b] != ' ') --b;
      // The blank stays at the end of this piece, which is still no longer than 69. If the only
      // blank is at s, or there is none, the text is cut hard at 69, so each round moves forward.
      end = b > s ? b + 1 : s + kPieceLength;
    }
    pieces.push_back(t.substr(s, end - s));
    s = end;
  }
  return pieces;
}

}  // namespace

void de_edit(Command& c) {
  if (c.missing(1)) return;
  uint8_t* field = c.arg(1);
  int32_t length = c.has(2) ? static_cast<int16_t>(load_be16(c.arg(2))) : 2;
  if (length < 2) return;
  // Only the first 256 bytes of a longer field are edited; the rest stays as it was.
  if (length > kDeEditMax) length = kDeEditMax;
  const bool e = c.ebcdic();
  const uint8_t zero = e ? 0xF0 : '0';
  const uint8_t blank = e ? 0x40 : ' ';
  const uint8_t c_ = e ? 0xC3 : 'C';
  const uint8_t r_ = e ? 0xD9 : 'R';
  const uint8_t minus = e ? 0x60 : '-';
  uint8_t in[kDeEditMax];
  uint8_t out[kDeEditMax];
  std::memcpy(in, field, static_cast<std::size_t>(length));
  std::memset(out, zero, static_cast<std::size_t>(length));
  int32_t pos = length;
  while (pos > 0 && in[pos - 1] == blank) --pos;
  bool negative = false;
  // At least one character must stand before the sign, so a field holding nothing but CR is not
  // negative and becomes zeros.
  if (pos >= 3 && in[pos - 2] == c_ && in[pos - 1] == r_) {
    negative = true;
    pos -= 2;
  } else if (pos >= 2 && in[pos - 1] == minus) {
    negative = true;
    pos -= 1;
  }
  int32_t next = length - 1;
  if (!negative && pos > 0) {
    const uint8_t last = in[pos - 1];
    // A last character that already carries a sign is kept as it is. The digit loop would drop it,
    // since it accepts only plain digits.
    const bool signed_digit = e ? ((last & 0x0F) <= 9 && (last >> 4) >= 0x0A)
                                : (last >= 0x70 && last <= 0x79);
    if (signed_digit) {
      out[next--] = last;
      --pos;
    }
  }
  // Digits are taken from the right and everything else is skipped, so the result is right-aligned
  // over the zeros: "1,234-" becomes 001234 before the sign is added.
  for (int32_t i = pos - 1; i >= 0 && next >= 0; --i) {
    const uint8_t ch = in[i];
    if (e ? (ch >= 0xF0 && ch <= 0xF9) : (ch >= '0' && ch <= '9')) out[next--] = ch;
  }
  if (negative) {
    uint8_t& d = out[length - 1];
    // The sign goes into the last digit: F4 becomes D4 for an EBCDIC program, and 34 becomes 74
    // otherwise.
    d = e ? static_cast<uint8_t>(d & ~0x20) : static_cast<uint8_t>(d | 0x40);
  }
  std::memcpy(field, out, static_cast<std::size_t>(length));
}

void operator_message(Command& c) {
  if (c.missing(1) || c.missing(2)) return;
  ExecVector& v = *c.v;
  const int32_t length = static_cast<int32_t>(load_be32(c.arg(2)));
  if (length < 1 || length > kMessageMax) {
    c.condition(kRespInvreq, kRcodeInvreq, 1);
    return;
  }
  const char* id = "OP0000";
  if (const uint8_t* action = c.arg(3)) {
    switch (static_cast<int32_t>(load_be32(action))) {
      case 3: id = "OP0001"; break;
      case 11: id = "OP0002"; break;
      case 2: id = "OP0003"; break;
      default: c.condition(kRespInvreq, kRcodeInvreq, 6); return;
    }
  }
  std::string text(static_cast<std::size_t>(length), ' ');
  // Conversion comes before cutting because cut() and its piece limit work on blanks in the host's
  // code.
  c.from_app(c.arg(1), text.data(), text.size());
  const std::vector<std::string> pieces = cut(text);
  // 690 characters without blanks need only 10 pieces, but breaking at blanks makes pieces shorter
  // and can push the count past 11.
  if (pieces.size() > kMaxPieces) {
    c.condition(kRespInvreq, kRcodeInvreq, 1);
    return;
  }
  ArgListEntry send = slot<Slot::Msgsr>(v);
  if (send == nullptr) {
    c.system_abend("FUNC");
    return;
  }
  std::string user, terminal, transaction;
  TerminalBlock* t = c.block != nullptr ? c.block->terminal : nullptr;
  if (t != nullptr && t->state() != 0) {
    // Without a terminal in use both strings stay empty, and they are still passed so that the
    // five inserts keep their positions.
    user = word(t->image + TerminalBlock::kName, 8);
    terminal = word(t->image + TerminalBlock::kTerminalId, 4);
  }
  if (v.transaction_def != nullptr) transaction = word(v.transaction_def->id, 4);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string counter;
    if (pieces.size() > 1) {
      char buf[48];
      // A text in three pieces is numbered "01 of 03" onwards; a single piece gets an empty
      // counter.
      std::snprintf(buf, sizeof buf, "%02zu of %02zu", i + 1, pieces.size());
      counter = buf;
    }
    std::string inserts[5] = {counter, user, terminal, transaction, pieces[i]};
    msg::MsgBlock b{};
    std::memcpy(b.letters, id, 2);
    std::memcpy(b.number, id + 2, 4);
    std::memset(b.switches, ' ', sizeof b.switches);
    msg::switch_at(b, msg::kSwitchLog) = '1';
    store_be16(b.insert_count, 5);
    // The block holds pointers into the strings of this round, so those strings must stay alive
    // and unchanged until send returns.
    for (int k = 0; k < 5; ++k) b.inserts[k] = inserts[k].data();
    // Each send replaces rc, so the command ends with the result of the last piece.
    c.rc = send(reinterpret_cast<void**>(&b));
  }
}

}  // namespace qrv
