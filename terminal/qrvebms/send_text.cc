// Send text: the plain form (lines and pages with a header and a trailer), the unedited
// form (a ready-made stream) and the mapped form (a page stored earlier by SET).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/translate.h"
#include "terminal/qrvebms/bms.h"

namespace qrv::bms {
namespace {

// Builds 3270 output in the page state and stream that the paths share through state(). One of
// three paths is chosen from option byte 6. The plain path breaks the text into lines through
// TextBuilder, which writes a page out when the next line would reach the rows kept for the
// trailer. The other two replace the buffer with a whole page and output it at once. In each path
// begin_output comes before any change to the page state. While a page is being built, the next
// text continues at text_line, and text_trailer adds the trailer later.
constexpr uint32_t kTextWork = 4096;
constexpr uint8_t kNewLine = 0xC5;

PageState& ps() { return state().page; }

struct Text {
  uint8_t bytes[kTextWork];
  uint32_t n = 0;
  uint8_t page_char = 0;   // headers and trailers: the page-number character
};

struct Line {
  uint32_t start, length, next;
};

// The next line of at most `width` characters from `pos`.
Line next_line(const Text& t, uint32_t pos, uint32_t width) {
  uint32_t i = pos;
  while (i < t.n && i - pos < width) {
    if (t.bytes[i] == kNewLine) return {pos, i - pos, i + 1};
    ++i;
  }
  if (i >= t.n) return {pos, t.n - pos, t.n};
  // A new line or blank right after a full line is swallowed, so it neither gives an empty line
  // nor indents the next one.
  if (t.bytes[i] == kNewLine) return {pos, width, i + 1};
  if (t.bytes[i] == ' ') return {pos, width, i + 1};
  // The character after the full width belongs to a word, so the line ends at the last blank
  // before it, and that blank is dropped. Without a blank the word is cut at the width.
  for (uint32_t b = i; b-- > pos;) {
    if (t.bytes[b] == ' ') return {pos, b - pos, b + 1};
  }
  return {pos, width, i};
}

int count_lines(const Text& t, uint32_t width, bool protected_form) {
  int lines = 0;
  uint32_t pos = 0;
  Line last{0, 0, 0};
  while (pos < t.n) {
    last = next_line(t, pos, width);
    ++lines;
    pos = last.next;
  }
  // A last line of full width fills its row to the end, so the field that end_protected appends
  // falls on the next row. That row has to be counted: at 80 columns a protected text of 79
  // characters takes 2 lines.
  if (protected_form && lines > 0 && last.length == width && last.next == t.n) ++lines;
  return lines;
}

// A text from the application: EBCDIC converted, at most 4096 bytes.
void take_text(const Command& c, const uint8_t* p, uint32_t n, Text* t) {
  t->n = std::min(n, kTextWork);
  if (c.ebcdic()) {
    ebcdic_to_latin1(p, t->bytes, t->n);
  } else {
    std::memcpy(t->bytes, p, t->n);
  }
}

// A header or trailer area: length, page-number character, one byte, the text.
bool take_area(const Command& c, int arg, Text* t) {
  if (!c.has(arg)) return false;
  const uint8_t* a = c.arg(arg);
  take_text(c, a + 4, load_be16(a), t);
  // The character is converted like the text, because number_pages compares the two byte for byte.
  t->page_char = c.ebcdic() ? ebcdic_to_latin1(a[2]) : a[2];
  return true;
}

// Page numbers in a header or trailer: runs of up to five page-number characters become
// the rightmost digits of the number, leading zeros blank.
void number_pages(Text* t, uint16_t page) {
  const uint8_t pc = t->page_char;
  if (pc == ' ' || pc == 0) return;
  char digits[6];
  // The number is right-aligned in five places, so a run takes its last places: page 12 in a run
  // of three gives a blank and 12, and page 123 in a run of two gives 23.
  std::snprintf(digits, sizeof digits, "%5u", static_cast<unsigned>(page % 100000));
  for (uint32_t i = 0; i < t->n;) {
    if (t->bytes[i] != pc) {
      ++i;
      continue;
    }
    uint32_t run = 0;
    while (i + run < t->n && t->bytes[i + run] == pc && run < 5) ++run;
    for (uint32_t k = 0; k < run; ++k) t->bytes[i + k] = static_cast<uint8_t>(digits[5 - run + k]);
    // Skipping the run keeps digits just written from being taken for page-number characters. A
    // sixth character in a row starts a run of its own.
    i += run;
  }
}

class TextBuilder {
 public:
  // One column less than the screen, because the field attribute takes the first column of each
  // line.
  explicit TextBuilder(Command& c) : c_(c), width_(static_cast<uint32_t>(columns() - 1)) {
    protected_ = c.opt(7) & 0x80;
    has_header_ = take_area(c, 8, &header_);
    has_trailer_ = take_area(c, 9, &trailer_);
    // Kept in the page state, where put_lines, put_trailer and the bottom justification in plain()
    // read it to keep rows free.
    ps().trailer_lines = has_trailer_ ? count_lines(trailer_, width_, false) : 0;
  }

  bool put_lines(const Text& t) {
    uint32_t pos = 0;
    while (pos < t.n) {
      if (!open_page()) return false;
      // With 24 rows and a one-line trailer, text goes up to row 22 and row 23 stays free; the
      // next line starts a new page.
      if (ps().text_line >= rows() - ps().trailer_lines && !new_page()) return false;
      const Line l = next_line(t, pos, width_);
      if (!put_line(t, l)) return false;
      pos = l.next;
    }
    return true;
  }

  // The header of the page, once per page.
  bool open_page() {
    PageState& p = ps();
    if (p.text_line != 0 || !has_header_ || header_on_) return true;
    header_on_ = true;
    // A copy is numbered, so that header_ keeps its page-number characters for the next page.
    Text h = header_;
    number_pages(&h, p.page);
    uint32_t pos = 0;
    while (pos < h.n) {
      const Line l = next_line(h, pos, width_);
      if (!put_line(h, l)) return false;
      pos = l.next;
    }
    return true;
  }

  bool put_trailer(bool at_bottom) {
    if (!has_trailer_) return true;
    PageState& p = ps();
    // On a full page the trailer goes to the lowest rows; otherwise it follows the last line of
    // text directly.
    if (at_bottom) p.text_line = std::max(p.text_line, rows() - p.trailer_lines);
    Text t = trailer_;
    number_pages(&t, p.page);
    uint32_t pos = 0;
    while (pos < t.n) {
      const Line l = next_line(t, pos, width_);
      if (!put_line(t, l)) return false;
      pos = l.next;
    }
    return true;
  }

  // The order matters: the trailer needs the number of the page being closed, and the protected
  // end must be in the stream before output. The control byte is then set in the fresh buffer, and
  // header_on_ is cleared so that open_page can write the header again.
  bool new_page() {
    if (!put_trailer(true) || !end_protected()) return false;
    if (!output_page(c_)) return false;
    reset_buffer();
    wcc();
    header_on_ = false;
    return open_page();
  }

  bool end_protected() {
    if (!protected_ || !ended_lines_) return true;
    // Cleared first, so a second call appends nothing until put_line writes another protected
    // line.
    ended_lines_ = false;
    const uint8_t tail[] = {ds::kOrderSF, ' ', ds::kOrderEUA, ' ', ' ', ds::kOrderIC};
    return append(tail, sizeof tail);
  }

  void wcc() { state().stream[1] = ds::code_char(wcc_bits(c_, nullptr)); }

  bool move_to(int target) {
    PageState& p = ps();
    // A page is filled downwards only: a target above the current line means a new page. After
    // that, a header may already have passed the target, and the text then follows the header.
    if (p.text_line > target && !new_page()) return false;
    if (target > p.text_line) p.text_line = target;
    return true;
  }

 private:
  bool put_line(const Text& t, const Line& l) {
    PageState& p = ps();
    const auto address = static_cast<uint32_t>(p.text_line * columns());
    bool ok = append_address(ds::kOrderSBA, address);
    if (protected_) {
      const uint8_t sfe[] = {ds::kOrderSFE, 2, ds::kTypeField, '-', ds::kTypeColour, 0xF2};
      ok = ok && append(sfe, sizeof sfe);
      ended_lines_ = true;
    } else {
      const uint8_t sf[] = {ds::kOrderSF, 0};
      ok = ok && append(sf, sizeof sf);
    }
    ok = ok && append(t.bytes + l.start, l.length);
    // Counted even when an append failed; callers stop on false, and plain() restores the line
    // number if the page is still the same.
    ++p.text_line;
    return ok;
  }

  Command& c_;
  uint32_t width_;
  bool protected_ = false;
  bool has_header_ = false, has_trailer_ = false, header_on_ = false, ended_lines_ = false;
  Text header_, trailer_;
};

void plain(Command& c) {
  trace(frame(), 0x40, kKindEvent, "bms text");
  if (c.missing(4)) return;
  const int32_t length = c.has(5) ? static_cast<int16_t>(load_be16(c.arg(5))) : 0;
  if (length < 0) {
    c.condition(kRespLengerr, kRcodeLengerr);
    return;
  }
  if (!begin_output(c, 't')) return;
  PageState& p = ps();
  // Taken before the builder changes trailer_lines, so that a text that does not fit can be undone
  // completely.
  const PageState before = p;
  static Text text;
  take_text(c, c.arg(4), static_cast<uint32_t>(length), &text);
  TextBuilder b(c);
  b.wcc();
  // These flags are only switched on here, so a later text on the same page does not cancel an
  // erase asked for earlier.
  if (c.opt(5) & 0x04) p.erase = true;
  if (c.opt(5) & 0x02) p.erase_unprotected = true;
  int target = p.text_line;
  // X'FFFF' asks for the top and X'FFFE' for the bottom: 24 rows less three text lines and one
  // trailer line give row 20. Other values count from 1, and zero keeps the current line.
  if (c.has(10)) {
    const uint16_t j = load_be16(c.arg(10));
    const uint32_t width = static_cast<uint32_t>(columns() - 1);
    if (j == 0xFFFF) {
      target = 0;
    } else if (j == 0xFFFE) {
      target = std::max(0, rows() - (count_lines(text, width, c.opt(7) & 0x80) + p.trailer_lines));
    } else if (j != 0) {
      target = j - 1;
    }
  }
  const uint16_t page_before = p.page;
  bool ok = b.move_to(target) && b.open_page() && b.put_lines(text);
  if (ok && (c.opt(5) & 0x80) && c.has(6)) {
    ok = append_address(ds::kOrderSBA, load_be16(c.arg(6))) && append_byte(ds::kOrderIC);
  }
  if (ok && !p.build) ok = b.put_trailer(false) && b.end_protected();
  if (!ok) {
    // A response already set means the condition has been raised. A failure without one is
    // reported as a length error.
    if (vosk_be32(c.eib->eibresp) != 0) return;
    // The saved state fits only while the page number is unchanged; after a page change it
    // describes a buffer that is gone. The bytes added since are cleared, and their end must be
    // read before p is overwritten.
    if (p.page == page_before) {
      const uint32_t used = p.length;
      p = before;
      std::memset(state().stream + before.length, 0, used - before.length);
    }
    c.condition(kRespLengerr, kRcodeLengerr);
    return;
  }
  if (!p.build) {
    if (!output_page(c)) return;
  } else {
    // The protected-line end goes after the last line of the message (send page).
    b.end_protected();
  }
  return_pages(c);
}

// The unedited and mapped forms: a whole page from the application.
void whole_page(Command& c, const uint8_t* data, uint32_t n, uint8_t wcc) {
  PageState& p = ps();
  // The first three bytes are the lead of the stream, so a greater length means that an earlier
  // page is waiting and has to go out first.
  if (p.length > 3 && !output_page(c)) return;
  // The callers set these flags for the new page before calling, so they are carried across the
  // reset.
  const bool erase = p.erase, unprotected = p.erase_unprotected;
  reset_buffer();
  p.erase = erase;
  p.erase_unprotected = unprotected;
  uint8_t* s = state().stream;
  std::memcpy(s + 3, data, n);
  if (c.ebcdic()) ds::orders_to_ascii(s + 3, n);
  s[1] = wcc;
  p.length = n + 3;
  if (!output_page(c)) return;
  if (p.build) reset_buffer();
  return_pages(c);
}

void unedited(Command& c) {
  trace(frame(), 0x41, kKindEvent, "bms txne");
  if (c.missing(1) || c.missing(2)) return;
  const bool full = c.opt(4) & 0x02;
  // The length is a signed fullword or halfword by option; a halfword X'FFFF' is -1 and gives the
  // length error.
  const int64_t n = full ? static_cast<int32_t>(load_be32(c.arg(2)))
                         : static_cast<int16_t>(load_be16(c.arg(2)));
  if (n < 0 || n > kMaxSendData) {
    c.condition(kRespLengerr, kRcodeLengerr);
    return;
  }
  if (!begin_output(c, 't')) return;
  uint8_t wcc = 0;
  if (c.has(6)) wcc = c.ebcdic() ? ds::code_to_ascii(*c.arg(6)) : *c.arg(6);
  ps().erase = c.opt(5) & 0x04;
  ps().erase_unprotected = false;
  whole_page(c, c.arg(1), static_cast<uint32_t>(n), wcc);
}

void mapped(Command& c) {
  trace(frame(), 0x42, kKindEvent, "bms txmp");
  if (c.missing(4)) return;
  const int32_t d = c.has(5) ? static_cast<int16_t>(load_be16(c.arg(5))) : 0;
  if (d < 0) {
    c.condition(kRespLengerr, kRcodeLengerr);
    return;
  }
  if (!begin_output(c, 't')) return;
  const uint8_t* data = c.arg(4);
  // The stored-page trailer lies directly behind the d bytes of data, so the area must hold at
  // least d + 4 bytes. It is located with the full length, before the copy is limited to
  // kMaxSendData.
  const uint8_t* tail = data + d;
  if (tail[0] != 0xFE) {
    refuse(c);
    return;
  }
  ps().erase_unprotected = tail[1] == 0xEE;
  ps().erase = tail[2] == 0xF5;
  const uint8_t wcc = c.ebcdic() ? ds::code_to_ascii(tail[3]) : tail[3];
  whole_page(c, data, std::min<uint32_t>(static_cast<uint32_t>(d), kMaxSendData), wcc);
}

}  // namespace

void send_text(Command& c) {
  // The unedited bit is tested first and wins when both bits are on.
  if (c.opt(6) & 0x02) {
    unedited(c);
  } else if (c.opt(6) & 0x01) {
    mapped(c);
  } else {
    plain(c);
  }
}

// The builder is made from this command's own arguments, so the trailer given here is the one
// written, right below the accumulated text.
void text_trailer(Command& c) {
  if (ps().mode != 't' || !c.has(9)) return;
  TextBuilder b(c);
  b.put_trailer(false);
}

}  // namespace qrv::bms
