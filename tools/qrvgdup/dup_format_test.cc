// The listing of fixture datasets made with the dataset builder: golden lines of dump lines,
// duplicates, storage types, the start line and trace tables, and hostile datasets.
#include "tools/qrvgdup/dup_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qrv::dup {
namespace {

using dump::DatasetBuilder;

// Builds datasets in memory with DatasetBuilder or by hand, reads them through DatasetReader,
// hands each record to Formatter and compares the lines it prints. list runs that path and gathers
// the lines, the end status and the error flag; list_area does so for a dataset of one area. text
// and slots_listed then reduce a Listing to what a test compares. trace_table makes the contents
// of a trace area, with a next slot that is either filled or left zero.
struct Listing {
  std::vector<std::string> lines;  // without trailing blanks
  std::string status = "00";
  bool read_error = false;
};

// The width is checked before the trailing blanks are cut, so a test that lists through here
// checks it too, and its golden lines stop at the last character that is not blank.
Listing list(const std::vector<uint8_t>& bytes) {
  Listing out;
  size_t at = 0;
  dump::DatasetReader reader([&](uint8_t* to, size_t n) -> long {
    const size_t take = std::min(n, bytes.size() - at);
    std::memcpy(to, bytes.data() + at, take);
    at += take;
    return static_cast<long>(take);
  });
  Formatter f([&](const std::string& line) {
    EXPECT_EQ(line.size(), kLineWidth);
    std::string s = line;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.lines.push_back(s);
  });
  uint8_t area[dump::kMaxRecord];
  size_t n = 0;
  for (;;) {
    auto r = reader.next(area, &n);
    if (r != dump::DatasetReader::kRecord) {
      // Both the end and an error leave the loop; the flag tells them apart.
      out.read_error = r == dump::DatasetReader::kError;
      out.status = reader.status();
      break;
    }
    f.record(area, n);
  }
  return out;
}

Listing list_area(uint8_t type, const std::vector<uint8_t>& bytes, uint32_t address = 0x1000) {
  DatasetBuilder b;
  b.area(type, address, bytes.data(), bytes.size());
  return list(b.bytes());
}

// The lines that are not blank.
std::vector<std::string> text(const Listing& l) {
  std::vector<std::string> out;
  for (const std::string& s : l.lines)
    if (!s.empty()) out.push_back(s);
  return out;
}

// A trace table of `slots` slots, next slot `next`; slot n's task number is n.
std::vector<uint8_t> trace_table(uint16_t slots, uint16_t next, bool next_used) {
  std::vector<uint8_t> t(8 + 24 * size_t{slots}, 0);
  // The header takes 8 bytes: next slot in bytes 4 and 5, slot count in 6 and 7, low byte first.
  // Slot n starts at 8 + 24 * (n - 1), so slot 3 is at 56.
  store_le16(t.data() + 4, next);
  store_le16(t.data() + 6, slots);
  for (uint32_t n = 1; n <= slots; ++n) {
    // An unused next slot stays all zero, as in a table that has not wrapped around yet.
    if (n == next && !next_used) continue;
    uint8_t* e = t.data() + 8 + 24 * (n - 1);
    e[0] = 2;
    store_be32(e + 4, n);
  }
  return t;
}

// The slot numbers of the trace lines, in listing order.
std::vector<uint32_t> slots_listed(const Listing& l) {
  // Column 27 of a trace line shows the entry's first byte in hex. trace_table sets it to 2, so
  // "02" there tells trace lines from headings; the slot number stands in columns 3 to 7.
  std::vector<uint32_t> out;
  for (const std::string& s : text(l))
    if (s.size() > 27 && s.substr(27, 2) == "02") out.push_back(static_cast<uint32_t>(std::stoul(s.substr(3, 5))));
  return out;
}

// Both ends are included; with `from` above `to` the result is empty.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// Lines start at offsets 0, 16 and 32. The one at 16 equals the first and folds; the one at 32 has
// only 8 bytes and is listed, at address 0x1000 + 0x20.
TEST(DupFormat, FortyZeroBytesFoldOneLine) {
  const std::vector<std::string> got = text(list_area(0xFD, std::vector<uint8_t>(40, 0)));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "csa-storage-type                 Address: 00001000   Length:    40");
  EXPECT_EQ(got[1], "     0 000000  00000000 00000000 00000000 00000000  <................> 00001000");
  EXPECT_EQ(got[2], "           1 lines duplicate previous line.");
  EXPECT_EQ(got[2].substr(7, 5), "    1");
  EXPECT_EQ(got[3], "    32 000020  00000000 00000000                    <........        > 00001020");
}

// Of the lines at 0, 16, 32 and 48, the middle two fold. The last is listed although it is equal
// too, so the end of the area stays visible.
TEST(DupFormat, SixtyFourEqualBytesKeepTheLastLine) {
  const std::vector<std::string> got = text(list_area(0xFD, std::vector<uint8_t>(64, 0xC1)));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].substr(0, 6), "     0");
  EXPECT_EQ(got[1].substr(52, 18), "<AAAAAAAAAAAAAAAA>");
  EXPECT_EQ(got[2], "           2 lines duplicate previous line.");
  EXPECT_EQ(got[3].substr(0, 6), "    48");
}

// A code without a name is listed as invalid, with its value in two hex digits, and its area is
// still listed.
TEST(DupFormat, StorageTypesByName) {
  struct Case {
    uint8_t type;
    std::string line_start;
  } cases[] = {{0xF1, "combined-faqe-storage-type       Address:"},
               {0x07, "Invalid storage-area          07 Address:"},
               {0x00, "Invalid storage-area          00 Address:"},
               {0xF7, "Invalid storage-area          f7 Address:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.type});
    EXPECT_EQ(text(list_area(c.type, {1, 2, 3}))[0].substr(0, c.line_start.size()), c.line_start);
  }
}

TEST(DupFormat, StartLineWithDateAndBlankTime) {
  DatasetBuilder b;
  // The date is read as yymmdd, so 960315 gives 03/15/96; a time of 0 leaves the digits blank
  // between the separators.
  b.start(1, 0, 960315);
  b.title(dump::kSectionDca);
  // Title 31 adds no line: the DCA title is still the last of the four.
  b.title(31);
  const Listing l = list(b.bytes());
  ASSERT_EQ(l.lines.size(), 4u);
  EXPECT_EQ(l.lines[0], "");
  EXPECT_EQ(l.lines[1],
            "Start of storage dump         Date: 03/15/96(mm/dd/yy)  Time:   :  :  .");
  EXPECT_EQ(l.lines[3], "DCA chain:");
  b.clear();
  // With a four-digit year the century is dropped, and the time splits in pairs: 12345678 gives
  // 12:34:56.78.
  b.start(1, 12345678, 20261227);
  EXPECT_EQ(list(b.bytes()).lines[1].substr(30), "Date: 12/27/26(mm/dd/yy)  Time: 12:34:56.78");
}

// An empty next slot means no wrap, so listing ends before it: 37 gives 1 to 36. A filled one
// means the oldest entry follows it: 38 to 100, then 1 to 36, with slot 37 itself left out. A next
// slot past the table lists all 100, and 0 acts like 1, giving 2 to 100.
TEST(DupFormat, TraceTablesInWriteOrder) {
  struct Case {
    uint16_t slots, next;
    bool next_used;
    std::vector<uint32_t> want;
  } cases[] = {{100, 37, false, range(1, 36)},
               {100, 120, true, range(1, 100)},
               {100, 0, true, range(2, 100)},
               {100, 37, true, [] {
                  std::vector<uint32_t> v = range(38, 100);
                  std::vector<uint32_t> w = range(1, 36);
                  v.insert(v.end(), w.begin(), w.end());
                  return v;
                }()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(slots_listed(list_area(0xFE, trace_table(c.slots, c.next, c.next_used))), c.want);
  }
}

// Next slot 401 lies past the 400 slots, so all of them are listed, but none before the area is
// complete.
TEST(DupFormat, TraceOverThreeRecordsListsAfterTheLast) {
  std::vector<uint8_t> t = trace_table(400, 401, true);  // 9608 bytes: 4096, 4096, 1416
  DatasetBuilder b;
  b.area(0xFE, 0x2000, t.data(), t.size());
  std::vector<std::string> seen;
  size_t at = 0;
  const std::vector<uint8_t>& bytes = b.bytes();
  dump::DatasetReader reader([&](uint8_t* to, size_t n) -> long {
    const size_t take = std::min(n, bytes.size() - at);
    std::memcpy(to, bytes.data() + at, take);
    at += take;
    return static_cast<long>(take);
  });
  size_t lines = 0;
  std::vector<size_t> after_record;
  Formatter f([&](const std::string&) { ++lines; });
  uint8_t area[dump::kMaxRecord];
  size_t n = 0;
  while (reader.next(area, &n) == dump::DatasetReader::kRecord) {
    f.record(area, n);
    // Markers are told from data by their length, which works here because the pieces of 4096 and
    // 1416 bytes differ from it.
    if (n != dump::kMarkerLength) after_record.push_back(lines);
  }
  ASSERT_EQ(after_record.size(), 3u);
  EXPECT_EQ(after_record[0], 4u);  // blank, area line, blank, heading
  EXPECT_EQ(after_record[1], 4u);
  // The third record brings 400 trace lines and the closing heading at once.
  EXPECT_EQ(after_record[2], 4u + 400 + 1);
  const std::vector<std::string> got = text(list_area(0xFE, t));
  EXPECT_EQ(got[1].substr(0, 8), "Sequence");
  EXPECT_EQ(got.back().substr(0, 8), "Sequence");
}

TEST(DupFormat, TraceLineColumns) {
  // Slot 2 is next and empty, so only slot 1 is listed, between two headings and after the area
  // line.
  std::vector<uint8_t> t = trace_table(3, 2, false);
  uint8_t* e = t.data() + 8;
  // Bytes 1 to 3 print as hex. The three words after them are big-endian and print in decimal: 7,
  // 0x3039 as 12345 and 0xBC614E as 12345678. The last 8 bytes appear as text and as hex.
  const uint8_t entry[24] = {2, 0x30, 0x01, 0x03, 0, 0, 0, 7, 0, 0, 0x30, 0x39,
                             0x00, 0xBC, 0x61, 0x4E, 0xC1, 'A', 'B', 'C', 'D', 'E', 'F', 'G'};
  std::memcpy(e, entry, 24);
  const std::vector<std::string> got = text(list_area(0xFE, t));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "       1        7    12345 02 300103 12345678  <.ABC DEFG>  c1414243 44454647");
}

// Dump lines show 0xC1 as the EBCDIC letter A; trace lines show text by ASCII, where 0xC1 is not
// printable and becomes a dot.
TEST(DupFormat, TheSameByteShowsByTheDumpOrTheTraceRule) {
  EXPECT_EQ(text(list_area(0xFD, {0xC1}))[1].substr(52, 3), "<A ");
  std::vector<uint8_t> t = trace_table(2, 2, false);
  t[8 + 16] = 0xC1;
  EXPECT_EQ(text(list_area(0xFE, t))[2].substr(47, 2), "<.");
}

TEST(DupFormat, HostileDatasetsStayBounded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool read_error;
  };
  std::vector<Case> cases;
  {  // a slot count past the area and a next slot of 0
    // The area holds 248 bytes, room for 10 entries, while its header claims 60000.
    std::vector<uint8_t> t = trace_table(10, 0, true);
    store_le16(t.data() + 6, 60000);
    DatasetBuilder b;
    b.area(0xFE, 0, t.data(), t.size());
    cases.push_back({"count past the area", b.bytes(), false});
  }
  {  // a data record longer than the trace area left
    DatasetBuilder b;
    // The marker announces 40 bytes, a header and one entry, but 4096 follow.
    b.marker(dump::make_marker(1, 40, 0, 0xFE, 0));
    std::vector<uint8_t> big(4096, 0xFF);
    b.record(big.data(), big.size());
    cases.push_back({"record past the trace", b.bytes(), false});
  }
  {  // data records without a marker between, a trace area restarted
    DatasetBuilder b;
    // Two pieces fill 8192 of the 9000 bytes, so the third runs past the end by 3288. The next
    // marker then starts a dump area in the same Formatter.
    b.marker(dump::make_marker(1, 9000, 0, 0xFE, 0));
    std::vector<uint8_t> piece(4096, 1);
    for (int i = 0; i < 3; ++i) b.record(piece.data(), piece.size());
    b.marker(dump::make_marker(1, 100, 0, 0xFD, 0));
    for (int i = 0; i < 3; ++i) b.record(piece.data(), 50);
    std::vector<uint8_t> blanks(24, 0x40);
    b.record(blanks.data(), blanks.size());  // a 24-byte data record
    cases.push_back({"records without markers", b.bytes(), false});
  }
  {  // a trace area too large to collect
    DatasetBuilder b;
    // One slot more than kMaxTraceArea allows.
    b.marker(dump::make_marker(1, 8 + 24 * 65536, 0, 0xFE, 0));
    std::vector<uint8_t> piece(4096, 1);
    b.record(piece.data(), piece.size());
    cases.push_back({"huge trace", b.bytes(), false});
  }
  {  // a truncated last record
    DatasetBuilder b;
    // The temporary vector lives until the end of the statement, long enough for the call.
    b.area(0xFD, 0, std::vector<uint8_t>(100, 3).data(), 100);
    std::vector<uint8_t> bytes = b.bytes();
    bytes.resize(bytes.size() - 10);
    cases.push_back({"truncated", bytes, true});
  }
  {  // a length word of 70000
    std::vector<uint8_t> bytes(8, 0);
    store_be32(bytes.data(), 70000);
    cases.push_back({"length 70000", bytes, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listing l = list(c.bytes);
    EXPECT_EQ(l.read_error, c.read_error);
    if (c.read_error) {
      EXPECT_EQ(l.status, "30");
    }
    EXPECT_LT(l.lines.size(), 2000u);
  }
  // Picks the huge trace by its position, so a case added before it must change this index.
  const Listing huge = list(cases[3].bytes);
  EXPECT_NE(std::find(huge.lines.begin(), huge.lines.end(), "Error for allocate storage."), huge.lines.end());
}

}  // namespace
}  // namespace qrv::dup
