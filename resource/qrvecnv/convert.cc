/*
 * Walks a template of typed, length-prefixed records and converts the fields it lists in place,
 * between Latin-1 and EBCDIC. `convert` finds the first record and `run` steps from there. The
 * first selector that matches hands over to the record right behind it, which is applied if it is
 * a field list, and the walk ends; a selector that fails is stepped over. `record` checks that a
 * record fits before its body is read, so a malformed one ends the walk, and conversions already
 * made stay.
 */
#include "resource/qrvecnv/convert.h"

#include "platform/codeset/codeset.h"

namespace qrv::cnv {

namespace {

constexpr uint8_t kSelector = 1;
constexpr uint8_t kFieldList = 2;
constexpr std::size_t kHeader = 3;
constexpr std::size_t kEntry = 6;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Walk {
  uint8_t* data;
  std::size_t data_length;
  const uint8_t* t;
  std::size_t t_length;
  bool to_ebcdic;

  // The record at `at`: its type and length, or false when it does not fit.
  bool record(std::size_t at, uint8_t* type, std::size_t* length) const {
    // Testing `at` first keeps the subtraction from wrapping below zero.
    if (at > t_length || t_length - at < kHeader) return false;
    *type = t[at];
    *length = be16(t + at + 1);
    return *length >= kHeader && *length <= t_length - at;
  }

  void apply(std::size_t at) {
    uint8_t type;
    std::size_t length;
    if (!record(at, &type, &length) || type != kFieldList || length <= kHeader) return;
    const std::size_t entries = (length - kHeader) / kEntry;
    for (std::size_t i = 0; i < entries; ++i) {
      const uint8_t* e = t + at + kHeader + i * kEntry;
      const std::size_t position = be16(e);
      std::size_t n = be16(e + 2);
      if (position == 0 || position > data_length) return;
      // Positions count from 1: with 5 bytes of data, position 5 and length 5, n becomes 5 - 5 + 1
      // = 1.
      if (n > data_length - position + 1) n = data_length - position + 1;
      if (e[4] != 0 || n == 0) continue;
      uint8_t* f = data + position - 1;
      if (to_ebcdic) latin1_to_ebcdic(f, f, n);
      else ebcdic_to_latin1(f, f, n);
    }
  }

  bool matches(std::size_t at, std::size_t length) const {
    const std::size_t position = be16(t + at + 3);
    // The whole record length, not just the key's, has to fit from the position: L = 8 at position
    // 3 needs 3 + 8 - 1 = 10 bytes of data.
    if (position == 0 || position + length - 1 > data_length) return false;
    const uint8_t* key = t + at + 6;
    const bool in_ascii = !to_ebcdic && t[at + 5] != 1;  // compared in the data's EBCDIC
    for (std::size_t i = 0; i < length - 6; ++i) {
      if ((in_ascii ? latin1_to_ebcdic(key[i]) : key[i]) != data[position - 1 + i]) return false;
    }
    return true;
  }

  void run(std::size_t at) {
    uint8_t type;
    std::size_t length;
    while (record(at, &type, &length)) {
      if (type == kSelector) {
        if (length == kHeader) return apply(at + length);
        if (length < 6) return;
        if (matches(at, length)) return apply(at + length);
      } else if (type != kFieldList) {
        return;
      }
      // `record` accepts no length under 3, so the walk moves forward and comes to an end.
      at += length;
    }
  }
};

}  // namespace

int32_t convert(const vosk_convert_request& r) {
  const auto* t = static_cast<const uint8_t*>(r.template_area);
  Walk w{static_cast<uint8_t*>(r.data), be32(r.data_length), t, be32(r.template_length),
         r.direction == 1};
  if (w.data == nullptr || t == nullptr) return 0;
  std::size_t first = 0x0a;
  if (r.addressing == 2) {
    if (w.t_length < 10) return 0;
    first = 8 + static_cast<std::size_t>(be16(t + 8));
  }
  w.run(first);
  return 0;
}

}  // namespace qrv::cnv
