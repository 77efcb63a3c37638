/*
 * Turns a received record into a Request and lays out replies in a buffer the caller owns. decode
 * checks the record's length and identifier, steps over an attach header and picks one of three
 * decoders from the leading bytes. The spans of a Request point into the record, so its bytes must
 * stay unchanged while the Request is in use. A Reply appends behind four reserved bytes,
 * remembers any overflow, and fills in those four bytes in finish, which therefore comes last.
 */
#include "intercomm/qrvxmirr/request.h"

#include <cstring>

#include "platform/codeset/codeset.h"

namespace qrv::mirror {
namespace {

constexpr uint8_t kAttach[2] = {0x0D, 0x85};
constexpr size_t kAttachLength = 13;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool decode_file(const uint8_t* p, size_t n, Request* r) {
  if (n < 13) return false;
  std::memcpy(r->function, p + 2, 2);
  std::memcpy(r->options, p + 7, 6);
  size_t at = 13;
  while (at < n) {
    if (n - at < 3) return false;
    const uint16_t len = be16(p + at);
    // The length counts its own 3-byte head: X'0007' carries 4 data bytes and advances 7. Refusing
    // less than 3 keeps len - 3 from wrapping and the loop moving.
    if (len < 3 || len > n - at) return false;
    const uint8_t type = p[at + 2];
    // Types from 16 up are stepped over; a repeated type keeps its last element.
    if (type < 16) r->element[type] = Span{p + at + 3, len - 3u, true};
    at += len;
  }
  r->kind = Kind::kFile;
  return true;
}

bool decode_short(const uint8_t* p, size_t n, Request* r) {
  if (n < 6) return false;
  const uint16_t function = be16(p + 2);
  // Function X'0806' has no flags byte, so its elements start one byte earlier.
  const size_t fixed = function == 0x0806 ? 6 : 7;
  const size_t hlen = p[0];
  if (hlen < fixed || hlen > n) return false;
  r->function[0] = p[2];
  r->function[1] = p[3];
  r->option = p[4];
  r->flags = fixed == 7 ? p[6] : 0;
  for (size_t at = fixed; at < hlen;) {
    const size_t len = p[at];
    // Here the length excludes its own byte: with hlen 10 and at 7, at most 2 data bytes fit.
    if (len > hlen - at - 1) return false;
    if (r->elements == 16) return false;
    // An empty element still takes its slot, with `given` false, so later ones keep their
    // positions.
    r->element[r->elements++] = Span{p + at + 1, static_cast<uint32_t>(len), len > 0};
    at += 1 + len;
  }
  r->data = Span{p + hlen, static_cast<uint32_t>(n - hlen), n > hlen};
  switch (function) {
    case 0x0A02: case 0x0A04: case 0x0A06: case 0x0A0C: case 0x0A10:
      if (r->flags != 1 && r->flags != 2) return false;
      if (r->elements < 1) return false;
      r->kind = Kind::kQueue;
      return true;
    case 0x0802:
      if (r->elements < 6 || r->element[5].length != 4) return false;
      r->kind = Kind::kStart;
      return true;
    case 0x0806:
      if (r->elements < 1) return false;
      r->kind = Kind::kCancel;
      return true;
    default:
      return false;
  }
}

bool decode_word(const uint8_t* p, size_t n, Request* r) {
  if (n < 10) return false;
  char word[10];
  ebcdic_to_latin1(p, word, 10);
  if (n >= 26) {
    r->has_id = true;
    std::memcpy(r->unit_id, p + 10, 16);
  }
  if (std::memcmp(word, "RSLV      ", 10) == 0) {
    if (!r->has_id) return false;
    r->kind = Kind::kResolve;
    return true;
  }
  const bool sync = std::memcmp(word, "SYNC-", 5) == 0;
  const bool roll = std::memcmp(word, "ROLL-", 5) == 0;
  const bool prep = std::memcmp(word, "PREP-", 5) == 0;
  if (!sync && !roll && !prep) return false;
  // The blanks are compared too, so a longer suffix is refused.
  const bool eb = std::memcmp(word + 5, "EB   ", 5) == 0;
  const bool cd = std::memcmp(word + 5, "CD   ", 5) == 0;
  if (!eb && !cd) return false;
  // A prepare names the unit it prepares.
  if (prep && !r->has_id) return false;
  r->kind = Kind::kSync;
  r->rollback = roll;
  r->prepare = prep;
  r->task_end = eb;
  return true;
}

}  // namespace

Request decode(const uint8_t* record, size_t n) {
  Request r;
  if (record == nullptr || n < 5) return r;
  const uint16_t ll = be16(record);
  // The record may be shorter than what arrived; bytes past ll are ignored.
  if (ll < 5 || ll > n || record[2] != 0x12 || record[3] != 0xF2) return r;
  const uint8_t* p = record + 4;
  size_t left = ll - 4u;
  if (left >= kAttachLength && p[0] == kAttach[0] && p[1] == kAttach[1]) {
    p += kAttachLength;
    left -= kAttachLength;
  }
  bool ok = false;
  if (left >= 2 && p[0] == 0x0D && p[1] == 0x43) {
    ok = decode_file(p, left, &r);
  } else if (left >= 2 && p[1] == 0x06) {
    ok = decode_short(p, left, &r);
  } else {
    ok = decode_word(p, left, &r);
  }
  // A decoder may fail after filling some fields, so the caller gets a fresh kInvalid request.
  if (!ok) r = Request{};
  return r;
}

Span file_element(const Request& r, uint8_t type) { return type < 16 ? r.element[type] : Span{}; }

uint16_t value16(const Span& s, uint16_t otherwise) {
  return s.given && s.length >= 2 ? be16(s.data) : otherwise;
}

void Reply::put(const void* data, size_t n) {
  // Overflow sticks: a later, smaller piece cannot land where a larger one was dropped.
  if (overflow_ || at_ + n > room_) {
    overflow_ = true;
    return;
  }
  if (n > 0) std::memcpy(out_ + at_, data, n);
  at_ += n;
}

void Reply::file(const uint8_t function[2], const uint8_t* code, size_t code_length) {
  const uint8_t h[6] = {0x06, 0x43, function[0], function[1], 0, 0};
  put(h, sizeof h);
  const uint8_t l = static_cast<uint8_t>(code_length);
  put(&l, 1);
  put(code, code_length);
}

void Reply::element(uint8_t type, const void* data, size_t n) {
  if (n + 3 > 0xFFFF) {
    overflow_ = true;
    return;
  }
  // 300 data bytes give a length of 303, X'012F'.
  const uint8_t h[3] = {static_cast<uint8_t>((n + 3) >> 8), static_cast<uint8_t>(n + 3), type};
  put(h, 3);
  put(data, n);
}

void Reply::short_header(uint16_t function, uint8_t status, uint8_t b7, uint8_t b8) {
  header_at_ = at_;
  const uint8_t h[9] = {0, 0x06, static_cast<uint8_t>(function >> 8), static_cast<uint8_t>(function),
                        0, 1, status, b7, b8};
  put(h, sizeof h);
  short_open_ = true;
}

void Reply::short_element(const void* data, size_t n) {
  if (n > 0xFF) {
    overflow_ = true;
    return;
  }
  const uint8_t l = static_cast<uint8_t>(n);
  put(&l, 1);
  put(data, n);
}

void Reply::body(const void* data, size_t n) {
  if (short_open_) {
    // The header's length is one byte, known only now: 9 fixed bytes and one 4-byte element make
    // 14. After an overflow the header itself may lie outside the buffer, so it is not touched.
    if (!overflow_) {
      if (at_ - header_at_ > 0xFF) overflow_ = true;
      else out_[header_at_] = static_cast<uint8_t>(at_ - header_at_);
    }
    short_open_ = false;
  }
  put(data, n);
}

void Reply::word(const char* text10) {
  uint8_t w[10];
  latin1_to_ebcdic(text10, w, 10);
  put(w, 10);
}

size_t Reply::finish() {
  // A short reply without a body gets its header length here.
  if (short_open_) body(nullptr, 0);
  if (overflow_ || at_ > 0xFFFF || room_ < 4) return 0;
  out_[0] = static_cast<uint8_t>(at_ >> 8);
  out_[1] = static_cast<uint8_t>(at_);
  out_[2] = 0x12;
  out_[3] = 0xF2;
  return at_;
}

}  // namespace qrv::mirror
