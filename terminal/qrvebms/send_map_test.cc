// Send map, send control and page messages on a fixture region, with load modules from the
// test writer and the outbound streams drawn by the screen engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/vosk.h"
#include "platform/codeset/codeset.h"
#include "terminal/qrvebms/testing/bms_fixture.h"

namespace qrv {
namespace {

using SendMap = BmsFixture;

// A 24 x 80 form: a title, two input fields and a message line.
MapSpec form() {
  // A field's attribute sits at the given column and its data one further: the first field has its
  // attribute at 2/10 and data from column 11, where the cursor also points. The message line
  // fills row 22: one attribute and 79 data positions.
  MapSpec m;
  m.name = "FORM";
  m.cursor_line = 2;
  m.cursor_column = 11;
  m.constants = {{0, 1, "TITLE"}, {2, 1, "Customer"}, {3, 1, "Name"}};
  m.fields = {{2, 10, 6, kNumeric, "", 0}, {3, 10, 20, kUnprotected, "init"},
              {22, 0, 79, kProtected}};
  return m;
}

// Bits of the option byte that send_map() reads as c.opt(6). In the option lists below the
// elements are bytes 3, 4, 5, 6 and 7, so this is the fourth one.
const uint8_t kO6Accum = 0x80, kO6Set = 0x20, kO6DataOnly = 0x02, kO6MapOnly = 0x01;

// Sends the same map and symbolic data three times and changes only the mode, so the drawn rows
// show which of the two sources each mode uses.
TEST_F(SendMap, MapOnlyDataOnlyAndBothDrawTheirParts) {
  const MapSpec m = form();
  struct Row {
    const char* what;
    uint8_t o6;
    std::string row2, row3;
  };
  // Map only shows "init" although the program supplied NEWNAME. Data only shows no titles, but
  // its data still starts at column 11, after the attribute.
  const Row rows[] = {
      {"map only", kO6MapOnly, "  Customer ", "  Name     init"},
      {"data only", kO6DataOnly, "           123456", "           NEWNAME"},
      {"map and data", 0, "  Customer 123456", "  Name     NEWNAME"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    begin("");
    put_mapset("SET1", {m});
    Symbolic sym(m);
    sym.set(0, "123456");
    sym.set(1, "NEWNAME");
    // The third option byte, 0x04, asks for an erase.
    EXPECT_EQ(send_map("FORM", "SET1", sym.data(), {0, 0, 0x04, r.o6}), 0u);
    std::vector<Seen> seen = end();
    ASSERT_EQ(seen.size(), 1u);
    auto screen = draw(seen[0].stream);
    EXPECT_EQ(screen->row(2).substr(0, r.row2.size()), r.row2);
    EXPECT_EQ(screen->row(3).substr(0, r.row3.size()), r.row3);
    // Null runs of the map are not sent.
    if (r.o6 != kO6DataOnly) {
      // The 79 positions of the message line are the longest null run of the map. Map only drops
      // them after the start-field order; the merged form drops them because neither the program
      // nor the map gives a value.
      EXPECT_EQ(seen[0].stream.find(std::string(79, '\0')), std::string::npos);
    }
    // end() has finished with the descriptors, so the next row gets a new pair.
    ASSERT_EQ(pipe(fds_), 0);
  }
}

// With the command trace on, the map and mapset names (7 characters) go into 8-byte trace
// fields: nothing is read past them (AddressSanitizer), and the map is sent.
TEST_F(SendMap, CommandTraceOnTracesTheNamesAndSends) {
  RegionArea* area = h_.region().area();
  area->command_trace = 1;
  begin("");
  put_mapset("SET1", {form()});
  Symbolic sym(form());
  sym.set(0, "123456");
  EXPECT_EQ(send_map("FORM", "SET1", sym.data(), {0, 0, 0x04}), 0u);
  std::vector<Seen> seen = end();
  // Reset before the checks, because a failed ASSERT leaves the test at once and would keep the
  // trace on.
  area->command_trace = 0;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(draw(seen[0].stream)->row(2).substr(0, 17), "  Customer 123456");
}

// Compares the program's attribute byte with the one the screen ends up with. Both 0x00 and 0x80
// must give the map's attribute; any other value replaces it.
TEST_F(SendMap, SymbolicAttributeNullAndReceivedKeepTheMapsOne) {
  const MapSpec m = form();
  const uint8_t given = attr(0x28);  // protected, intensified
  struct Row {
    uint8_t symbolic;
    uint8_t o6;
    uint8_t expected;
  };
  // The row with 0x80 and data only is the subtle one: the byte is not zero, so a field order is
  // sent, but it carries the map's own attribute.
  const Row rows[] = {{0x00, 0, kNumeric}, {0x80, 0, kNumeric}, {given, 0, given},
                      {0x80, kO6DataOnly, kNumeric}, {given, kO6DataOnly, given}};
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.symbolic));
    begin("");
    put_mapset("SET1", {m});
    Symbolic sym(m);
    sym.flag(0) = r.symbolic;
    sym.set(0, "1");
    EXPECT_EQ(send_map("FORM", "SET1", sym.data(), {0, 0, 0, r.o6}), 0u);
    std::vector<Seen> seen = end();
    ASSERT_EQ(seen.size(), 1u);
    auto screen = draw(seen[0].stream);
    // 2 * 80 + 10 is the attribute position, and the address after it is the first one the
    // attribute governs. Only the low six bits are compared, since the stream carries the
    // attribute in character form.
    EXPECT_EQ(screen->engine->field_attribute(2 * 80 + 10 + 1) & 0x3F, ds::code_value(r.expected));
    ASSERT_EQ(pipe(fds_), 0);
  }
}

// One field takes both extended values from the map, the other its colour from the program, so the
// bytes show which source wins for each pair.
TEST_F(SendMap, ExtendedMapSendsColourAndHighlightPairs) {
  MapSpec m = form();
  m.mode = 'X';
  m.colour = 'Y';
  m.highlight = 'Y';
  m.fields[0].colour = 0xF2;
  m.fields[0].highlight = 0xF4;
  begin("");
  put_mapset("SET1", {m});
  Symbolic sym(m);
  // The second index counts the kinds the map has, in the order they are sent: 0 is colour and 1
  // would be highlight.
  sym.ext(1, 0) = 0xF6;  // the program's colour for field 1
  EXPECT_EQ(send_map("FORM", "SET1", sym.data()), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& s = seen[0].stream;
  // The order code, a count of 3 pairs, then attribute, colour and highlight. The count comes from
  // (8 - 2) / 2 for an order of 8 bytes.
  EXPECT_NE(s.find(std::string("\x10\x03\xC0", 3) + static_cast<char>(kNumeric) + "\x42\xF2\x41\xF4"),
            std::string::npos);
  // The program's 0xF6 wins for the colour. Neither side gives a highlight, so that pair is still
  // sent with value 0; the s suffix keeps this null byte in the expected string.
  EXPECT_NE(s.find(std::string("\x10\x03\xC0", 3) + static_cast<char>(kUnprotected) +
                   "\x42\xF6\x41\x00"s),
            std::string::npos);
}

// Checks the precedence of the cursor sources: an explicit value, a field that asks for it, then
// the position in the map header.
TEST_F(SendMap, CursorValueFieldDefaultAndNextMap) {
  MapSpec m = form();
  MapSpec next = form();
  next.name = "NEXT";
  next.height = 4;
  next.line = 0xFF;   // SAME: the current line
  next.column = 0xFE;
  struct Row {
    const char* what;
    bool value, field, option;
    const char* map;
    uint16_t expected;
  };
  // Field 1 lies at 3/10, so a request from it gives 3 * 80 + 11 = 251. The header's position is 2
  // * 80 + 11 = 171, and the option without any request must fall back to it.
  const Row rows[] = {
      {"value", true, false, true, "FORM", 500},
      {"field asks for it", false, true, true, "FORM", 3 * 80 + 11},
      {"default", false, false, false, "FORM", 2 * 80 + 11},
      {"default, cursor option", false, false, true, "FORM", 2 * 80 + 11},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    begin("");
    put_mapset("SET1", {m, next});
    Symbolic sym(m);
    // 0xFFFF in the length of a symbolic field is the program's request for the cursor in that
    // field.
    if (r.field) sym.set_length(1, 0xFFFF);
    uint8_t cursor[2];
    vosk_set_be16(cursor, 500);
    EXPECT_EQ(send_map(r.map, "SET1", sym.data(), {0, 0, static_cast<uint8_t>(r.option ? 0x80 : 0)}, nullptr,
                       r.value ? cursor : nullptr),
              0u);
    std::vector<Seen> seen = end();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(draw(seen[0].stream)->engine->cursor_address(), r.expected);
    ASSERT_EQ(pipe(fds_), 0);
  }
}

// Each row changes one option and compares the three bytes that open the stream: the command, the
// write control character and the third byte, which is 0x80 for ERASEAUP.
TEST_F(SendMap, HeaderOptionsGiveTheWriteControlCharacterAndCommand) {
  MapSpec m = form();
  struct Row {
    const char* what;
    char freekb;
    uint8_t o5, o7;
    int columns;
    uint8_t command, wcc, raw;
  };
  // On 80 columns the plain value is 0x30. FREEKB adds 0x02 and PRINT adds 0x08, while L40 and the
  // 64-column screen replace the 0x30 part with 0x10 and 0x20. ERASE changes the command instead
  // of the control character.
  const Row rows[] = {
      {"plain", 'N', 0, 0, 80, '1', 0x30, 0},
      {"header FREEKB", 'Y', 0, 0, 80, '1', 0x32, 0},
      {"ERASE", 'N', 0x04, 0, 80, '5', 0x30, 0},
      {"ERASEAUP", 'N', 0x02, 0, 80, '1', 0x30, 0x80},
      {"L40", 'N', 0, 0x01, 80, '1', 0x10, 0},
      {"PRINT", 'N', 0, 0x08, 80, '1', 0x38, 0},
      {"64 columns", 'N', 0, 0, 64, '1', 0x20, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    m.freekb = r.freekb;
    begin("");
    screen_size(24, r.columns);
    put_mapset("SET1", {m});
    // No symbolic map is passed, so the map is sent alone even though no map-only bit is set.
    EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, r.o5, 0, r.o7}), 0u);
    std::vector<Seen> seen = end();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(seen[0].stream[0]), r.command);
    EXPECT_EQ(ds::code_value(static_cast<uint8_t>(seen[0].stream[1])), r.wcc);
    EXPECT_EQ(static_cast<uint8_t>(seen[0].stream[2]), r.raw);
    ASSERT_EQ(pipe(fds_), 0);
  }
}

TEST_F(SendMap, WithoutAccumReachesTheTerminalAtTheNextCommand) {
  begin("");
  put_mapset("SET1", {form()});
  EXPECT_EQ(send_map("FORM", "SET1", nullptr), 0u);
  // The command has returned, but its page is still held. The following send pushes it out, so two
  // streams arrive, in the order of the commands.
  EXPECT_EQ(tb_.output_accumulated, 1);
  EXPECT_EQ(send("AFTER"), 0u);  // a terminal send works after it
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, kRequesterBusy);
  EXPECT_NE(seen[0].stream.find("Customer"), std::string::npos);
  // Three leading bytes, then the text: the second stream must contain nothing of the map.
  EXPECT_EQ(seen[1].stream, S("1\0\0AFTER", 8));
}

TEST_F(SendMap, MixedRequestIdsAndTerminalSendDuringABuildAreRefused) {
  begin("");
  put_mapset("SET1", {form()});
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Accum}, nullptr, nullptr, "AA"), 0u);
  // A second request id inside an open message is refused, and the refusal also drops what was
  // built under the first.
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Accum}, nullptr, nullptr, "BB"), 16u);
  EXPECT_EQ(rcode(), 1);
  // Purged: the next send map starts a fresh message; a terminal send during it is refused.
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Accum}, nullptr, nullptr, "BB"), 0u);
  EXPECT_EQ(send("X"), 16u);
  EXPECT_EQ(rcode(), 1);
  EXPECT_EQ(bms(0x180A, {}), 16u);  // nothing left to purge
  std::vector<Seen> seen = end();
  EXPECT_EQ(seen.size(), 1u);
  // Neither build was completed, so a single empty stream at the end shows that no part of them
  // got out.
  EXPECT_EQ(seen[0].stream, "");
}

// Follows the page state over four maps of one build through the line and column returned to the
// program, then draws the page to see that the streams were moved to the same places.
TEST_F(SendMap, PlacementJustifyLastAndMapsSideBySide) {
  MapSpec full = form();
  full.name = "FULL";
  full.justify = 9;
  MapSpec last;
  last.name = "LAST";
  last.height = 2;
  last.width = 80;
  last.justify = 9;
  last.line = 0xFF;
  last.constants = {{0, 1, "BOTTOM"}};
  MapSpec half;
  half.name = "HALF";
  half.height = 2;
  half.width = 40;
  half.line = 0xFE;
  half.column = 0xFE;
  half.constants = {{0, 1, "HALF"}};
  begin("");
  put_mapset("SET1", {full, last, half});
  ExecVector& v = h_.vector();
  struct Row {
    const char* map;
    int line, column;
  };
  const Row rows[] = {{"HALF", 1, 1}, {"HALF", 1, 41}, {"HALF", 3, 1}, {"LAST", 23, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.map);
    EXPECT_EQ(send_map(r.map, "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
    EXPECT_EQ(vosk_be16(v.bms_line), r.line);
    EXPECT_EQ(vosk_be16(v.bms_column), r.column);
    EXPECT_EQ(v.map_position, 1);
  }
  // Completes the accumulated page, so FULL begins a new message and is not placed against these
  // maps.
  EXPECT_EQ(bms(0x1808, {}), 0u);
  EXPECT_EQ(send_map("FULL", "SET1", nullptr), 0u);
  EXPECT_EQ(vosk_be16(v.bms_line), 1);
  EXPECT_EQ(vosk_be16(v.bms_height), 24);
  EXPECT_EQ(vosk_be16(v.bms_width), 80);
  EXPECT_EQ(vosk_be16(v.bms_page), 1);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  auto screen = draw(seen[0].stream);
  EXPECT_EQ(screen->row(0).substr(0, 6), "  HALF");
  EXPECT_EQ(screen->row(0).substr(40, 6), "  HALF");
  EXPECT_EQ(screen->row(2).substr(0, 6), "  HALF");
  EXPECT_EQ(screen->row(22).substr(0, 8), "  BOTTOM");
}

// Overflow depends on whether the program has a handler, so the same ten-line map is sent first
// without one and then with one, inside a single build.
TEST_F(SendMap, OverflowSilentWithoutAHandlerOnceWithOne) {
  MapSpec big;
  big.name = "BIG";
  big.height = 10;
  big.line = 0xFE;
  big.constants = {{0, 1, "PART"}};
  begin("");
  put_mapset("SET1", {big}, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send_map("BIG", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
  EXPECT_EQ(vosk_be16(h_.vector().bms_page), 2);  // the third went to a new page silently
  // With a handler: OVERFLOW once (the trailer reserve counts: 11 + 10 + 2 > 24), then a
  // new page.
  ProgramLevel& level = h_.base();
  ProgramLevel* top = h_.vector().top;
  h_.vector().top = &level;
  // Sets up the handler that send_map() looks for. The level holding it must also be the top one,
  // which is why top is switched before and put back afterwards.
  level.set_condition_slot(41, 5);
  EXPECT_EQ(send_map("BIG", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);  // line 11
  EXPECT_EQ(send_map("BIG", "SET1", nullptr, {0, 0, 0, kO6Accum}), 40u);
  EXPECT_EQ(rcode(2), 1);
  EXPECT_EQ(send_map("BIG", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
  EXPECT_EQ(vosk_be16(h_.vector().bms_page), 3);
  EXPECT_EQ(vosk_be16(h_.vector().bms_line), 1);
  level.set_condition_slot(41, 0);
  h_.vector().top = top;
  EXPECT_EQ(bms(0x1808, {}), 0u);
  std::vector<Seen> seen = end();
  EXPECT_EQ(seen.size(), 3u);
}

// Fills the page with maps of 4000 characters until one fails, then checks the exact length to
// show that the failed one left no bytes behind.
TEST_F(SendMap, AMapPassingTheBufferIsLengerrAndLeavesItAsItWas) {
  MapSpec wide;
  wide.name = "WIDE";
  wide.height = 1;
  wide.line = 0xFE;
  wide.constants = {{0, 1, std::string(4000, 'w')}};
  begin("");
  put_mapset("SET1", {wide});
  EXPECT_EQ(send_map("WIDE", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
  EXPECT_EQ(send_map("WIDE", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
  EXPECT_EQ(send_map("WIDE", "SET1", nullptr, {0, 0, 0, kO6Accum}), 22u);
  EXPECT_EQ(bms(0x1808, {}), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  // Three leading bytes, then for each of the two maps that fitted a 3-byte address order, a
  // 2-byte field order, 4000 data bytes and 4 bytes for the cursor. That makes 3 + 2 * 4009 =
  // 8021.
  EXPECT_EQ(seen[0].stream.size(), 3u + 2 * (3 + 2 + 4000 + 4));
}

// Follows a stored page all the way round: the command returns a table, the table entry leads to
// the page, and the page is sent to the terminal again.
TEST_F(SendMap, SetReturnsThePageTableAndQrvkjsetTheStoredPage) {
  begin("");
  put_mapset("SET1", {form()});
  void* table = nullptr;
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 32u);
  EXPECT_EQ(rcode(), 2);
  ASSERT_NE(table, nullptr);
  // One entry of four bytes, then 0xFF as the end of the table.
  EXPECT_EQ(std::string(static_cast<char*>(table), 8), std::string("\x4D\x00\x04\x01\xFF\0\0\0", 8));
  void* page = nullptr;
  EXPECT_EQ(QRVKJSET(table, &page), 0);
  ASSERT_NE(page, nullptr);
  const auto* p = static_cast<const uint8_t*>(page);
  // The length of the data is at offset 8 and the data starts at 12. The four bytes after the data
  // are checked next; the last of them is the write control character.
  const uint16_t d = vosk_be16(p + 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), std::string(8, '\0'));
  EXPECT_EQ(p[12 + d], 0xFE);
  EXPECT_EQ(p[13 + d], 0xED);
  EXPECT_EQ(p[14 + d], 0xF1);
  EXPECT_EQ(ds::code_value(p[15 + d]), 0x30);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(p + 12), d).find("Customer"), std::string::npos);
  // With one page stored, none of these neighbouring ids has an entry. The pointer starts out as
  // 1, so finding null proves that the call wrote it.
  for (uint32_t id : {1024u, 1026u, 1029u}) {
    uint8_t e[4];
    vosk_set_be32(e, id);
    void* none = reinterpret_cast<void*>(1);
    QRVKJSET(e, &none);
    EXPECT_EQ(none, nullptr) << id;
  }
  // The mapped form of send text sends the stored page again, as it was.
  vosk_set_be16(len16_, d);
  EXPECT_EQ(bms(0x1806, {nullptr, nullptr, nullptr, const_cast<uint8_t*>(p + 12), len16_},
                {0, 0, 0, 0x01}),
            0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  // The first three bytes are built anew for the terminal, so the comparison starts after them.
  EXPECT_EQ(seen[0].stream.substr(3), std::string(reinterpret_cast<const char*>(p + 12), d));
}

// Covers both ends of the page table: no page finished yet, and the largest number of pages.
TEST_F(SendMap, SetWithoutAPageGivesNullAnd127PagesFit) {
  begin("");
  put_mapset("SET1", {form()});
  // Starts as a non-null value, so that the null result must come from the command. The
  // accumulated map has not finished a page, so there is nothing to list.
  void* table = reinterpret_cast<void*>(1);
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set | kO6Accum}, &table), 0u);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(bms(0x180A, {}), 0u);
  // Without ACCUM each command finishes one page, so 127 commands fill the table and the next is
  // refused with code 16.
  for (int i = 1; i <= 127; ++i) {
    ASSERT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 32u) << i;
  }
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 16u);
  EXPECT_EQ(rcode(), 1);
  const auto* t = static_cast<const uint8_t*>(table);
  // The entries are four bytes long, so the end mark stands right after the 127th. The last entry,
  // at 126 * 4, must still lead to a page after the refused command.
  EXPECT_EQ(t[127 * 4], 0xFF);
  void* page = nullptr;
  QRVKJSET(t + 126 * 4, &page);
  EXPECT_NE(page, nullptr);
  end();
}

// The first attempt finds no storage. The table after the second must hold one entry followed by
// the end mark, which shows that the failed page took no place in it.
TEST_F(SendMap, NoStorageForAStoredPageIsNostgWithNoTableEntry) {
  begin("");
  put_mapset("SET1", {form()});
  void* table = nullptr;
  h_.fail_storage_after(0);
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 42u);
  h_.fail_storage_after(-1);
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 32u);
  EXPECT_EQ(std::string(static_cast<char*>(table), 5), std::string("\x4D\x00\x04\x01\xFF", 5));
  end();
}

// The names and the field data come from the program and are converted; the map's constants are
// not. The drawn row has to match the one an ASCII program gets.
TEST_F(SendMap, EbcdicProgramGetsTheSameScreen) {
  const MapSpec m = form();
  begin("");
  put_mapset("SET1", {m});
  h_.vector().ebcdic = 1;
  Symbolic sym(m);
  std::string name = "NEWNAME";
  for (char& ch : name) ch = static_cast<char>(latin1_to_ebcdic(static_cast<uint8_t>(ch)));
  sym.set(1, name);
  std::string map = name7("FORM"), set = name7("SET1");
  for (char& ch : map) ch = static_cast<char>(latin1_to_ebcdic(static_cast<uint8_t>(ch)));
  for (char& ch : set) ch = static_cast<char>(latin1_to_ebcdic(static_cast<uint8_t>(ch)));
  // Called with the raw function code because the names were converted above, as an EBCDIC program
  // would pass them.
  EXPECT_EQ(bms(0x1804, {map.data(), set.data(), nullptr, sym.data()}), 0u);
  h_.vector().ebcdic = 0;
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(draw(seen[0].stream)->row(3).substr(0, 18), "  Name     NEWNAME");
}

// Replaces the queue write and delete entries with recorders, so the test sees what is written and
// how often the queue is deleted.
TEST_F(SendMap, PagingWritesEachPageAndPurgeDeletesTheQueueOnce) {
  std::vector<std::string> written;
  h_.record_slot(Slot::Pgqwr, [&](void*) {
    const ExecVector& v = h_.vector();
    written.emplace_back(static_cast<const char*>(v.start_data), v.start_data_length);
    return 0;
  });
  int deleted = 0;
  h_.record_slot(Slot::Pgqdl, [&](void*) {
    ++deleted;
    // Disturbs the response field on purpose: the purge must give the program its EIB back as it
    // was before the internal delete.
    vosk_set_be32(h_.eib().eibresp, 99);
    return 0;
  });
  begin("");
  put_mapset("SET1", {form()});
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, 0x40 | kO6Accum}), 0u);
  // A control command with ACCUM joins the open build, so still no page is written.
  EXPECT_EQ(bms(0x1812, {}, {0, 0, 0, 0x40 | kO6Accum}), 0u);
  const vosk_eib before = h_.eib();
  EXPECT_EQ(bms(0x180A, {}), 0u);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(std::memcmp(h_.eib().eibresp, before.eibresp, 4), 0);  // the EIB as it was
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, 0x40}), 0u);
  // The accumulated message was purged before its page was complete, so the one write comes from
  // the command without ACCUM. The page ends with the same 0xFE trailer as a stored page.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(written[0][written[0].size() - 4]), 0xFE);
  // A write error is IOERR.
  h_.record_slot(Slot::Pgqwr, [&](void*) {
    vosk_set_be32(h_.eib().eibresp, 1);
    return 0;
  });
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, 0x40}), 35u);
  end();
}

// Checks what send page leaves in the terminal image for each option, and whether program control
// is called.
TEST_F(SendMap, SendPageSetsTheHandOffAndCallsProgramControl) {
  std::vector<void*> handed;
  h_.record_slot(Slot::Kcpap, [&](void* args) {
    handed.push_back(args);
    return 7;
  });
  struct Row {
    uint8_t o4;
    bool tran;
    std::string image;  // +0x64 .. +0x69
    bool handed_off;
  };
  // The strings are split after a null because "\01" would be read as one octal escape rather than
  // a null and the digit 1. The last row sets other options and must not call program control.
  const Row rows[] = {
      {0x80, true, "12\0\0\0TRNX"s, true},  {0x80, false, "11\0\0\0\0"s, true},
      {0x40, false, "1\0" "1\0\0\0"s, true}, {0x20 | 0x10, false, std::string("\0\0\0" "12", 5) + '\0', false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.o4));
    handed.clear();
    begin("");
    // Clears the bytes left by the row before, which could otherwise satisfy the comparison.
    tb_.clear_image();
    put_mapset("SET1", {form()});
    EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
    char tran[4] = {'T', 'R', 'N', 'X'};
    bms(0x1808, {r.tran ? tran : nullptr}, {0, r.o4});
    EXPECT_EQ(handed.size(), r.handed_off ? 1u : 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tb_.image) + 0x64, r.image.size()), r.image);
    end();
    ASSERT_EQ(pipe(fds_), 0);
  }
}

// The same cursor address is sent first as a message of its own and then as an addition to a map
// being built.
TEST_F(SendMap, SendControlWithAndWithoutAccum) {
  begin("");
  uint8_t cursor[2];
  vosk_set_be16(cursor, 85);
  EXPECT_EQ(bms(0x1812, {nullptr, nullptr, nullptr, nullptr, nullptr, cursor}, {0, 0, 0x02}), 0u);
  put_mapset("SET1", {form()});
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
  EXPECT_EQ(bms(0x1812, {nullptr, nullptr, nullptr, nullptr, nullptr, cursor}, {0, 0, 0, kO6Accum}),
            0u);
  EXPECT_EQ(bms(0x1808, {}), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  // The whole stream is known here: command, control character 0, the erase-unprotected byte, then
  // the address order and the cursor order. The control character is 0, not 0x30 as for a map,
  // because send control keeps three bits of it.
  EXPECT_EQ(seen[0].stream, std::string("1") + static_cast<char>(ds::code_char(0)) + "\x80" +
                                "\x11" + A(85) + "\x13");
  // In a build the cursor order comes after the map's own, at the very end of the stream.
  EXPECT_EQ(seen[1].stream.substr(seen[1].stream.size() - 4), "\x11" + A(85) + "\x13");
}

// Each call leaves out one argument that its options need: the mapset name, the symbolic map for
// data only, and the pointer for SET.
TEST_F(SendMap, MissingArgumentsAreExif) {
  begin("");
  std::string map = name7("FORM");
  bms(0x1804, {map.data()});
  EXPECT_EQ(abend(), "EXIF");
  // Cleared between the calls, so that each check sees a code set by its own call and not by the
  // one before.
  std::memset(h_.vector().abend_code, 0, 4);
  bms(0x1804, {map.data(), map.data()}, {0, 0, 0, kO6DataOnly});
  EXPECT_EQ(abend(), "EXIF");
  std::memset(h_.vector().abend_code, 0, 4);
  bms(0x1804, {map.data(), map.data()}, {0, 0, 0, kO6Set});
  EXPECT_EQ(abend(), "EXIF");
  // A function code that BMS does not know gives 1 instead of an abend.
  EXPECT_EQ(bms(0x18FE, {}), 1u);
  end();
}

// The BMS side of syncpoint and task end, as the syncpoint module calls it.
class TaskLife : public BmsFixture {
 protected:
  // Calls the entry through the vector's slot. The rollback flag is set for this one call and
  // cleared afterwards, so later commands do not see it.
  void syncpoint(bool rollback) {
    ExecVector& v = h_.vector();
    v.rollback = rollback ? 1 : 0;
    reinterpret_cast<NoArgEntry>(v.slots[static_cast<int>(Slot::Bmssy)])();
    v.rollback = 0;
  }
};

// The syncpoint completes the open message but leaves it held: the terminal stays busy, a purge
// finds nothing to drop, and the map goes out with the end of the task.
TEST_F(TaskLife, MidTaskSyncpointFinishesTheMessageButSendsNothing) {
  begin("");
  put_mapset("SET1", {form()});
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
  syncpoint(false);
  EXPECT_EQ(tb_.output_accumulated, 1);
  EXPECT_EQ(h_.block().state, kRequesterBusy);
  EXPECT_EQ(bms(0x180A, {}), 16u);  // the message is over
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].stream.find("Customer"), std::string::npos);
}

// Runs the rollback twice, since the message lives in different places: a terminal message is
// simply dropped, while a paging one also needs its queue deleted.
TEST_F(TaskLife, RollbackDropsATerminalMessageAndDeletesAPagingOne) {
  int deleted = 0;
  h_.record_slot(Slot::Pgqdl, [&](void*) { return ++deleted, 0; });
  h_.record_slot(Slot::Pgqwr, [&](void*) { return 0; });
  begin("");
  put_mapset("SET1", {form()});
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Accum}), 0u);
  syncpoint(true);
  EXPECT_EQ(tb_.output_accumulated, 0);
  // No queue belongs to a terminal message, so the delete entry must not have been called yet.
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, 0x40 | kO6Accum}), 0u);
  syncpoint(true);
  EXPECT_EQ(deleted, 1);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stream, "");  // nothing of the backed-out work
}

// Two pages are stored before the syncpoint and one after it, so a table that kept growing would
// show three entries.
TEST_F(TaskLife, TheNextSetMessageAfterASyncpointRestartsTheTables) {
  begin("");
  put_mapset("SET1", {form()});
  void* table = nullptr;
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 32u);
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 32u);
  EXPECT_EQ(static_cast<uint8_t*>(table)[4], 0x4D);  // two pages
  syncpoint(false);
  EXPECT_EQ(send_map("FORM", "SET1", nullptr, {0, 0, 0, kO6Set}, &table), 32u);
  // The same bytes as for the very first page: one entry and the end mark.
  EXPECT_EQ(std::string(static_cast<char*>(table), 8), std::string("\x4D\x00\x04\x01\xFF\0\0\0", 8));
  uint8_t first[4];
  // The numbering starts over as well, so id 1025 must lead to the page stored after the
  // syncpoint.
  vosk_set_be32(first, 1025);
  void* page = nullptr;
  QRVKJSET(first, &page);
  EXPECT_NE(page, nullptr);
  end();
}

}  // namespace
}  // namespace qrv
