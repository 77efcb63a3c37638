/*
 * Turns the records of a storage dump into fixed-width print lines. record takes them one at a
 * time: a marker is kept and may print a title, while any other record is data read under the last
 * marker. A start marker makes the next data record open a new area, whose bytes are then either
 * printed as hexadecimal lines or, for trace areas, gathered until complete and listed entry by
 * entry. Address, offset, remaining length and duplicate count carry over between records, so the
 * records must arrive in dump order.
 */
#include "tools/qrvgdup/dup_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qrv::dup {
namespace {

using dump::Marker;

struct TypeName {
  uint8_t code;
  const char* name;
};

// The rows are not in code order, so the lookup is a linear search. A name may take at most 32
// columns, because the address label is written from column 33.
constexpr TypeName kTypes[] = {
    {0xFE, "trt-storage-type"},           {0xE3, "aux-trace-storage-type"},
    {0xF6, "aid-storage-type"},           {0xDF, "amt-storage-type"},
    {0xF4, "buffer-storage-type"},        {0xF1, "combined-faqe-storage-type"},
    {0xB6, "csa-sit-info-storage-type"},  {0xFD, "csa-storage-type"},
    {0xF2, "dca-storage-type"},           {0xFA, "dct-storage-type"},
    {0xB1, "enqe-storage-type"},          {0xB2, "enqo-storage-type"},
    {0xF9, "fct-storage-type"},           {0xE1, "getmain (shared) storage"},
    {0xB3, "hash-table-storage-type"},    {0xF5, "ice-storage-type"},
    {0xB8, "itr-storage-type"},           {0xB9, "itt-storage-type"},
    {0xBA, "cvt-storage-type"},           {0xA3, "local-api-ctl-storage-type"},
    {0xC4, "local-atp-storage-type"},     {0xCF, "local-BLL-storage-type"},
    {0xC5, "local-bms-storage-type"},     {0xD8, "local-buff-storage-type"},
    {0xA2, "local-buffer-storage-type"},  {0xD7, "local-comma-storage-type"},
    {0xA0, "local-dwe-ENQ-storage-type"}, {0xD2, "local-dwe-storage-type"},
    {0xA7, "local-dwe-LOAD-storage-typ"}, {0xDB, "local-EIBLK-storage-type"},
    {0xD5, "local-file-storage-type"},    {0xCE, "getmain (local) storage"},
    {0xD4, "local-ice-storage-type"},     {0xA6, "local-itr-storage-type"},
    {0xC1, "local-keybuf-storage-type"},  {0xD0, "local-pca-storage-type"},
    {0xA9, "local-lcb-storage-type"},     {0xC0, "local-recbuf-storage-type"},
    {0xC2, "local-reqid-storage-type"},   {0xA1, "local-session-storage-type"},
    {0xD1, "local-tca-storage-type"},     {0xD9, "local-tctte-storage-type"},
    {0xDA, "local-teua-storage-type"},    {0xD3, "local-tioa-storage-type"},
    {0xC3, "local-trigger-storage-type"}, {0xD6, "local-ts-td-storage-type"},
    {0xA4, "local-twa-storage-type"},     {0xDE, "local-user-storage-type"},
    {0xDC, "local-WS-storage-type"},      {0xA5, "local-xfp-storage-type"},
    {0xFF, "pam-storage-type"},           {0xF8, "pct-storage-type"},
    {0xFB, "ppt-storage-type"},           {0xE2, "program-storage-type"},
    {0xB4, "tcts-session-storage-type"},  {0xF3, "tcts-storage-type"},
    {0xB5, "tcts-wait-storage-type"},     {0xFC, "tst-storage-type"},
    {0xB7, "tstd-filespec-storage-type"}, {0xB0, "TTYPE-storage-type"},
    {0xE0, "user-storage-type"},
};

// Indexed by section number minus 2: section 2 is the DCA chain and section 30 the last entry.
// Inserting a title in the middle would shift the ones after it.
constexpr const char* kTitles[] = {
    "DCA chain:",           "TCTS chain:",          "AID chain:",
    "ICE chain:",           "PCT chain:",           "FCT chain:",
    "DCT chain:",           "PPT chain:",           "TST chain:",
    "MAIN chain:",          "FAQE chain:",          "FCT local chain:",
    "Associated DCA:",      "DCA Assigned AID Chain:", "Partner DCA:",
    "NETNAME hash table:",  "Partner LU hash table:", "ENQ table hash table:",
    "TTYPE chain:",         "Communications buffer:", "Debug DCA chain:",
    "Debug AID chain:",     "PPT Local chain:",     "FCT Local chain:",
    "DCT Local chain:",     "JCT Local chain:",     "Local Storage Chain:",
    "TCTS Wait Chain:",     "TCTS Session Buffer Chain:",
};
static_assert(sizeof kTitles / sizeof kTitles[0] == 29);

constexpr char kTraceHeading[] =
    "Sequence Task-Nbr  Process +---ID--+ hhmmsshh   aaaa bbbb   Field--A Field--B";
static_assert(sizeof kTraceHeading - 1 == 77);

constexpr char kHex[] = "0123456789abcdef";

std::string blank_line() { return std::string(kLineWidth, ' '); }

// Writes `text` at 1-based column `column`.
void put(std::string& line, size_t column, const std::string& text) {
  // Replacing as many characters as the text has keeps the line width, provided the text ends
  // inside the line. Text running past the end would make the line longer.
  line.replace(column - 1, text.size(), text);
}

// `v` as `width` decimal digits (its low-order ones), leading zeros blanked; with
// `keep_last` the last digit stays even for 0.
std::string decimal(uint64_t v, int width, bool keep_last) {
  // For example, 42 in width 5 gives three blanks and "42", and 1234567 in width 6 gives "234567".
  // Zero gives only blanks unless keep_last is set.
  std::string s(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  const size_t stop = keep_last ? s.size() - 1 : s.size();
  for (size_t i = 0; i < stop && s[i] == '0'; ++i) s[i] = ' ';
  return s;
}

// Keeps the low-order digits and, unlike decimal, the leading zeros: 0x1A2 in six digits is
// "0001a2".
std::string hex(uint64_t v, int digits) {
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kHex[v & 0xF];
    v >>= 4;
  }
  return s;
}

// Shows the bytes in storage order, with no byte swapping.
std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0xF];
  }
  return s;
}

// The display character of a byte in a dump line.
char dump_char(uint8_t b) {
  if (b < 0x20) return '.';
  // These single-byte exceptions have to come before the general test below 0x80, which would
  // otherwise show the byte as its ASCII character.
  if (b == 0x24) return '&';
  if (b == 0x40) return ' ';
  if (b == 0x5C) return '/';
  if (b == 0x7E) return '.';
  if (b == 0x7F) return ' ';
  if (b < 0x80) return static_cast<char>(b);
  // Bytes from 0x80 up are read as EBCDIC letters and digits, so 0xC1 shows as A and 0xF5 as 5.
  // The EBCDIC alphabet has gaps, hence three ranges for each case.
  if (b >= 0x81 && b <= 0x89) return static_cast<char>('a' + (b - 0x81));
  if (b >= 0x91 && b <= 0x99) return static_cast<char>('j' + (b - 0x91));
  if (b >= 0xA2 && b <= 0xA9) return static_cast<char>('s' + (b - 0xA2));
  if (b >= 0xC1 && b <= 0xC9) return static_cast<char>('A' + (b - 0xC1));
  if (b >= 0xD1 && b <= 0xD9) return static_cast<char>('J' + (b - 0xD1));
  if (b >= 0xE2 && b <= 0xE9) return static_cast<char>('S' + (b - 0xE2));
  if (b >= 0xF0 && b <= 0xF9) return static_cast<char>('0' + (b - 0xF0));
  return '.';
}

// Trace text is read as ASCII only; high bytes become dots, where dump_char would try EBCDIC.
char trace_char(uint8_t b) { return b < 0x20 || b >= 0x80 ? '.' : static_cast<char>(b); }

}  // namespace

// An unknown code gives an empty string, never null; start_area tests the first character to
// choose its "Invalid" line.
const char* Formatter::type_name(uint8_t code) {
  for (const TypeName& t : kTypes)
    if (t.code == code) return t.name;
  return "";
}

// Length alone does not make a marker, since a data record can be just as long. Such a record is
// copied, fails is_marker, and marker_ is blanked so that its bytes are not taken for a marker.
void Formatter::record(const uint8_t* bytes, size_t length) {
  if (length == dump::kMarkerLength) {
    std::memcpy(marker_, bytes, dump::kMarkerLength);
    if (dump::is_marker(bytes, length)) {
      section(*reinterpret_cast<const Marker*>(bytes));
      return;
    }
    std::memset(marker_, ' ', sizeof marker_);
  }
  data(bytes, length);
}

// Prints a heading for the dump start and for sections 2 to 30. A marker with another section
// number prints nothing here but stays in marker_ for the next data record.
void Formatter::section(const Marker& m) {
  if (m.section == dump::kSectionStart) {
    std::string line = blank_line();
    const std::string date = decimal(m.date.get() % 100000000u, 8, false);
    // The value is read as hhmmsshh: 9054321 becomes a blank and "9054321", shown as "
    // 9:05:43.21".
    const std::string time = decimal(m.time.get() % 100000000u, 8, false);
    put(line, 1, "Start of storage dump");
    put(line, 31, "Date: ");
    put(line, 37, date.substr(4, 2) + "/" + date.substr(6, 2) + "/" + date.substr(2, 2));
    put(line, 45, "(mm/dd/yy)");
    put(line, 57, "Time: ");
    put(line, 63, time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2) + "." +
                      time.substr(6, 2));
    print(blank_line());
    print(line);
  } else if (m.section >= 2 && m.section <= 30) {
    std::string line = blank_line();
    put(line, 1, kTitles[m.section - 2]);
    print(blank_line());
    print(line);
  }
}

void Formatter::data(const uint8_t* bytes, size_t length) {
  // The marker is not cleared afterwards, so a data record that continues an area must come after
  // a different marker, or the area would start again.
  if (marker_[0] == dump::kMarkerStart) start_area();
  if (tracing_) {
    if (first_line_) {
      std::string line = blank_line();
      put(line, 1, kTraceHeading);
      print(line);
      first_line_ = false;
    }
    collect(bytes, length);
    return;
  }
  dump_lines(bytes, length);
}

void Formatter::start_area() {
  const auto* m = reinterpret_cast<const Marker*>(marker_);
  address_ = m->address.get();
  remaining_ = m->length.get();
  const uint8_t type = m->type;
  std::string line = blank_line();
  const char* name = type_name(type);
  if (*name != '\0') {
    put(line, 1, name);
  } else {
    put(line, 1, "Invalid storage-area");
    put(line, 31, hex(type, 2));
  }
  put(line, 33, " Address: ");
  put(line, 43, hex(address_, 8));
  put(line, 51, "   Length:");
  put(line, 61, decimal(m->length.get(), 6, true));
  // A new area gives back any trace buffer an unfinished area left.
  tracing_ = false;
  // Swapping with an empty vector releases the memory, which clear() need not do.
  std::vector<uint8_t>().swap(trace_);
  if (type == dump::kTypeTrace || type == dump::kTypeAuxTrace) {
    if (static_cast<uint64_t>(remaining_) <= kMaxTraceArea) {
      // At least 8 bytes are held, even for a shorter area, because list_trace reads the header at
      // offsets 4 and 6 and subtracts 8 from the size. The zero fill stands in for data that short
      // records do not supply.
      trace_.assign(std::max<size_t>(static_cast<size_t>(remaining_), 8), 0);
      position_ = 0;
      tracing_ = true;
    } else {
      std::string error = blank_line();
      // tracing_ stays false, so an area too large to gather is printed as ordinary dump lines
      // after this message.
      put(error, 1, "Error for allocate storage.");
      print(error);
    }
  }
  print(blank_line());
  print(line);
  print(blank_line());
  // A duplicate count still pending from an unfinished area is dropped, not printed.
  duplicates_ = 0;
  offset_ = 0;
  first_line_ = true;
}

void Formatter::dump_lines(const uint8_t* bytes, size_t length) {
  // The record supplies up to 4096 bytes of the area; bytes past its own end read as zero.
  uint8_t piece[dump::kPiece] = {};
  std::memcpy(piece, bytes, std::min(length, sizeof piece));
  for (size_t at = 0; at < sizeof piece && remaining_ >= 1; at += 16) {
    const uint8_t* p = piece + at;
    // Requiring 17 bytes means the final line of an area is printed even when it repeats, which
    // also flushes the pending count. With 48 equal bytes, line one prints, line two is counted,
    // and line three prints after the count of 1. first_line_ prevents a comparison with the
    // previous area's last line.
    if (remaining_ >= 17 && !first_line_ && std::memcmp(p, last_, 16) == 0) {
      ++duplicates_;
      remaining_ -= 16;
    } else {
      if (duplicates_ != 0) {
        std::string count = blank_line();
        put(count, 8, decimal(duplicates_, 5, false));
        put(count, 13, " lines duplicate previous line.");
        print(count);
        duplicates_ = 0;
      }
      first_line_ = false;
      const size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, 16));
      std::memset(last_, ' ', sizeof last_);
      std::memcpy(last_, p, n);
      std::string line = blank_line();
      put(line, 1, decimal(offset_, 6, true));
      put(line, 8, hex(offset_ & 0xFFFFFF, 6));
      // Groups of four bytes start at columns 16, 25, 34 and 43. A short last line shrinks its
      // final group: 6 bytes give one group of 4 and one of 2.
      for (size_t g = 0; g * 4 < n; ++g) put(line, 16 + 9 * g, hex_bytes(p + 4 * g, std::min<size_t>(4, n - 4 * g)));
      put(line, 53, "<");
      // This index counts from 0, unlike put, so the characters fill columns 54 to 69 between the
      // two brackets.
      for (size_t i = 0; i < n; ++i) line[53 + i] = dump_char(p[i]);
      put(line, 70, ">");
      put(line, 72, hex(address_, 8));
      print(line);
      remaining_ -= static_cast<int64_t>(n);
    }
    // Counted duplicates advance the offset and address too, so the next printed line shows its
    // true position.
    offset_ += 16;
    address_ += 16;
  }
}

void Formatter::collect(const uint8_t* bytes, size_t length) {
  // Data beyond the buffer is ignored. In a 5000-byte area the second record supplies at most 904
  // bytes.
  if (position_ < trace_.size()) std::memcpy(trace_.data() + position_, bytes, std::min(length, trace_.size() - position_));
  // The position moves by a full piece even after a short record, so the next one still lands at
  // its proper place.
  position_ += dump::kPiece;
  remaining_ -= static_cast<int64_t>(dump::kPiece);
  if (remaining_ >= 1) return;
  list_trace();
}

void Formatter::list_trace() {
  // Entries are 24 bytes long after an 8-byte header, so 5000 bytes hold 208. The entry count from
  // the header is capped at this number to keep slot() inside the buffer.
  const uint32_t held = static_cast<uint32_t>((trace_.size() - 8) / 24);
  uint32_t next = load_le16(trace_.data() + 4);
  const uint32_t count = std::min<uint32_t>(load_le16(trace_.data() + 6), held);
  // Slots are numbered from 1: slot 1 is at offset 8 and slot 2 at offset 32.
  auto slot = [&](uint32_t n) { return trace_.data() + 8 + 24 * size_t{n - 1}; };
  if (next == 0) next = 1;
  // The next slot lies past the last one, so the entries are listed straight through from 1.
  if (count < next) {
    for (uint32_t n = 1; n <= count; ++n) trace_line(n, slot(n));
  } else {
    const uint8_t* s = slot(next);
    // A filled slot at next is taken to mean the table has wrapped, so listing starts just behind
    // it. With 5 slots and next at 3 the order is 4, 5, 1, 2; if slot 3 is all zero it is 1, 2.
    // Slot next itself is not listed.
    const bool empty = std::all_of(s, s + 24, [](uint8_t b) { return b == 0; });
    if (!empty)
      for (uint32_t n = next + 1; n <= count; ++n) trace_line(n, slot(n));
    for (uint32_t n = 1; n < next; ++n) trace_line(n, slot(n));
  }
  std::string heading = blank_line();
  put(heading, 1, kTraceHeading);
  print(heading);
  std::vector<uint8_t>().swap(trace_);
  // Further data without a new start marker now goes to dump_lines, which prints nothing because
  // no length remains.
  tracing_ = false;
}

// The numbers inside an entry are big-endian, although the header fields read by list_trace are
// little-endian.
void Formatter::trace_line(uint32_t slot, const uint8_t* e) {
  std::string line = blank_line();
  put(line, 4, decimal(slot, 5, false));
  put(line, 9, decimal(load_be32(e + 4), 9, false));
  put(line, 18, decimal(load_be32(e + 8), 9, false));
  put(line, 28, hex_bytes(e, 1));
  put(line, 31, hex_bytes(e + 1, 3));
  put(line, 38, decimal(load_be32(e + 12), 8, false));
  put(line, 48, "<");
  for (int i = 0; i < 4; ++i) {
    // Counting from 0 here, the two four-character fields take columns 49 to 52 and 54 to 57. The
    // same eight bytes follow in hexadecimal from columns 61 and 70.
    line[48 + i] = trace_char(e[16 + i]);
    line[53 + i] = trace_char(e[20 + i]);
  }
  put(line, 58, ">");
  put(line, 61, hex_bytes(e + 16, 4));
  put(line, 70, hex_bytes(e + 20, 4));
  print(line);
}

}  // namespace qrv::dup
