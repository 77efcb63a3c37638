// The reader, the operand parsers and the statement processing of the BMS import: one table
// of source snippets with the record bytes or trail lines each must give; records written
// out by hand; the error trail's layout, naming and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "platform/codeset/codeset.h"
#include "resource/rdfile/test_dir.h"
#include "tools/qrvpbms/testing/import_helpers.h"

namespace qrv::bms_import {
namespace {

using testing::import_text;
using testing::stmt;
namespace hd = bmslist::hdr;
namespace ms = bmslist::mapset;
namespace mp = bmslist::map;
namespace fd = bmslist::field;

// Most sources below open with this statement, so the mapset is node 0 of the list. Adding kMap
// makes the map node 1, and the first field after it is then node 2. The node numbers in the table
// rest on this count.
const std::string kSet = stmt("MS", "QRVMSD", "TYPE=MAP");
const std::string kMap = stmt("M1", "QRVMDI", "SIZE=(24,80)");

// One expectation on a record: `bytes` must stand at `offset` in the record of list node `node`,
// counted from 0 in list order. The rest of the record goes unchecked, so a row names just the
// bytes it is about.
struct Bytes {
  size_t node;
  size_t offset;
  std::string bytes;
};

// One table case, filled by position in the order name, source, expect, trail, nodes, settings. A
// row that needs settings must therefore also write the node count before them, as 0 when the
// count does not matter.
struct Row {
  const char* name;
  std::string source;
  std::vector<Bytes> expect;
  std::vector<std::string> trail;  // lines the trail must hold; empty: no trail at all
  // Zero switches the count check off, so a row cannot use it to ask for an empty list.
  size_t nodes = 0;                // the list's node count when not 0
  Settings settings = Settings{};
};

// A one-character string built by count, so b1(0) is one zero byte. Written as a plain literal, a
// zero byte would end the text and the expectation would be empty.
std::string b1(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// Low byte first, as the records hold the line and column words: le(300) is 2C 01, from 300 =
// 0x012C.
std::string le(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// High byte first, as the records hold the map and field numbers: be(2) is 00 02. Swapping le and
// be goes unnoticed by the compiler, since both give two characters.
std::string be(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string zeros(size_t n) { return std::string(n, '\0'); }

// Changes how XINIT is stored: 'C1C2' is converted to "AB" with this setting and kept as the bytes
// C1 C2 without it. The row with PS X'F8' shows the exception, where the bytes are kept in spite
// of it.
Settings with_ebcdic() {
  Settings s;
  s.ebcdic = true;
  return s;
}
// The comment capture rows need this, because the default mode '2' ignores comment lines and
// leaves the name word of a field blank.
Settings with_comments() {
  Settings s;
  s.comment_mode = '1';
  return s;
}

// A whole source of mapset, map and one field, which puts the field at node 2. Further statements
// may be appended to the result, and a second field is then node 3. An empty label gives an
// unnamed field, for which a missing length is no error.
std::string field(const std::string& label, const std::string& operands) {
  return kSet + kMap + stmt(label, "QRVMDF", operands);
}

// The sources and what each must give, grouped by stage: reader, operand parsers, statement
// processing, list, comment capture. A row without trail lines demands a trail-free run, so an
// import that starts to report something new for such a source fails it. Several rows pin
// behaviour that looks odd but is expected, such as SIZE=(12,8) keeping 80 columns or an unknown
// JUSTIFY repeating the last code of the run.
std::vector<Row> rows() {
  // Sixty operands go beyond kOperandsMax (50), while their text of 60 * 8 + 59 = 539 characters
  // stays well under kOperandTextMax (5000). The row thus meets the operand limit alone.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += (i ? "," : "") + std::string("TYPE=MAP");
  // 300 characters against a kValueWidth of 255: the record must hold the first 255, and the trail
  // must name the limit.
  std::string long_initial(300, 'A');
  return {
      // The reader.
      {"continuation mark on the last line drops the statement",
       kSet + kMap + std::string("F1       QRVMDF POS=(1,1),LENGTH=5").append(71 - 34, ' ') + "X",
       {}, {}, 2},
      {"a comment line between a line and its continuation is skipped",
       kSet + std::string("M1       QRVMDI SIZE=(24,80),").append(71 - 29, ' ') + "X\n" +
           "* between\n" + "               LINE=2\n",
       {{1, mp::kLineKind, "#" + b1(2)}}, {}},
      {"a label longer than 8 keeps 7 in the records",
       "LONGLABEL1 QRVMSD TYPE=MAP\n", {{0, hd::kMapset, "LONGLAB"}, {0, hd::kMapsetAgain, "LONGLAB"}}, {}, 1},
      {"an operand without = swallows the text up to the next =",
       kSet + stmt("M1", "QRVMDI", "SIZE=(24,80),FOO,LINE=2"),
       {{1, mp::kLineKind, " " + b1(0)}}, {"*** Invalid operand FOO,LINE"}},
      {"two quotes in a row give one", field("F1", "POS=(1,1),LENGTH=4,INITIAL='IT''S'"),
       {{2, fd::kInitial, "IT'S "}}, {}},
      {"blanks inside a list are dropped", field("F1", "POS=(1,1),LENGTH=1,ATTRB=(ASKIP, BRT)"),
       {{2, fd::kProtection, "S"}, {2, fd::kIntensity, "B"}}, {}},
      {"CR LF, a tab, text after column 80",
       "MS       QRVMSD TYPE=MAP\r\nM1\tQRVMDI SIZE=(24,80)" + std::string(58, ' ') + "LINE=9\r\n",
       {{1, mp::kLineKind, " "}, {1, mp::kRows, b1(24)}, {1, hd::kMap, "M1     "}}, {}},
      {"60 operands keep 50 and the trail says so", kSet + stmt("M1", "QRVMDI", sixty), {},
       {"*** Statement exceeds a limit: more than 50 operands", "*** Invalid operand TYPE"}},
      {"a value over 255 characters keeps 255",
       field("F1", "POS=(1,1),LENGTH=5,INITIAL='" + long_initial + "'"),
       {{2, fd::kInitial, std::string(255, 'A')}},
       {"*** Statement exceeds a limit: a value over 255 characters"}},

      // The operand parsers.
      {"TYPE=MAP is an invalid keyword of a map", kSet + stmt("M1", "QRVMDI", "TYPE=MAP"), {},
       {"*** Error in QRVMDI macro ***", "*** Invalid operand TYPE"}},
      {"HEADER=NO is an invalid value", kSet + stmt("M1", "QRVMDI", "HEADER=NO,TRAILER=NO"),
       {{1, mp::kHeader, "NN"}},
       {"*** Invalid option NO for HEADER", "*** Invalid option NO for TRAILER"}},
      {"HEADER and TRAILER omitted give N", kSet + kMap, {{1, mp::kHeader, "NN"}}, {}},
      {"CTRL=(FREEKB) gives blank, blank, Y, blank, blank",
       kSet + stmt("M1", "QRVMDI", "CTRL=(FREEKB)"), {{1, mp::kCtrl, "  Y  "}}, {}},
      {"CTRL of the mapset defaults to NNNNN", kSet, {{0, ms::kCtrl, "NNNNN"}}, {}, 1},
      {"COLOR=PURPLE is reported with the value",
       field("F1", "POS=(1,1),LENGTH=1,COLOR=PURPLE"), {{2, fd::kColor, "0"}},
       {"*** Invalid option PURPLE for COLOR"}},
      {"NORM then BRT keeps BRT", field("F1", "POS=(1,1),LENGTH=1,ATTRB=(NORM,BRT)"),
       {{2, fd::kIntensity, "B"}, {2, fd::kProtection, "U"}}, {}},
      {"a wrong list item is one error, the others work",
       field("F1", "POS=(1,1),LENGTH=1,ATTRB=(PROT,FOO,IC)"),
       {{2, fd::kProtection, "P"}, {2, fd::kIc, "Y"}}, {"*** Invalid option FOO for ATTRB"}},
      {"a lower-case value is invalid", kSet + stmt("M1", "QRVMDI", "TIOAPFX=yes"),
       {{1, mp::kTioapfx, " "}}, {"*** Invalid option yes for TIOAPFX"}},
      {"EXTATT=MAPONLY on a mapset", stmt("MS", "QRVMSD", "EXTATT=MAPONLY"),
       {{0, ms::kExtatt, "MXYYYYNNNNNNNNNN"}}, {}, 1},
      {"EXTATT=YES on a mapset", stmt("MS", "QRVMSD", "EXTATT=YES"),
       {{0, ms::kExtatt, "YBYYYYNNNYYYYNNN"}}, {}, 1},
      {"EXTATT=NO on a mapset", stmt("MS", "QRVMSD", "EXTATT=YES,EXTATT=NO"),
       {{0, ms::kExtatt, "NNNNNNNNNNNNNNNN"}}, {}, 1},
      {"EXTATT=MAPONLY on a map", kSet + stmt("M1", "QRVMDI", "EXTATT=MAPONLY"),
       {{1, mp::kExtatt, "MXYYYYNNNNNNNNNN"}}, {}},
      {"EXTATT=YES on a map", kSet + stmt("M1", "QRVMDI", "EXTATT=YES"),
       {{1, mp::kExtatt, "YBYYYYNNNYYYYNNN"}}, {}},
      {"EXTATT=NO on a map leaves the source blank", kSet + stmt("M1", "QRVMDI", "EXTATT=NO"),
       {{1, mp::kExtatt, "N NNNNNNNNNNNNNN"}}, {}},
      {"DSATTS after MAPATTS turns the source to B",
       stmt("MS", "QRVMSD", "MAPATTS=(COLOR),DSATTS=(HILIGHT,PS)"),
       {{0, ms::kAttrSource, "BYNNNNNNNYYNNNN"}}, {}, 1},
      {"TERM=3270-5 gives 132 columns",
       stmt("MS", "QRVMSD", "TERM=3270-5") + kMap + stmt("F1", "QRVMDF", "POS=133,LENGTH=1"),
       {{0, ms::kModel, "5"}, {0, ms::kTerm, "3270-5"}, {2, hd::kLine, le(2) + le(2)}}, {}},
      {"TERM=3270 gives model 2", stmt("MS", "QRVMSD", "TERM=3270-3,TERM=3270"),
       {{0, ms::kModel, "2"}}, {}, 1},
      {"STORAGE=BASE is unsupported", stmt("MS", "QRVMSD", "STORAGE=BASE,SOSI=YES"),
       {{0, ms::kStorage, "N"}},
       {"*** Unsupported option BASE for STORAGE", "*** Unsupported operand SOSI"}, 1},
      {"VALIDN sets its two flags", field("F1", "POS=(1,1),LENGTH=1,VALIDN=(MUSTENTER,MUSTFILL)"),
       {{2, fd::kValidn, "YY NNNN"}}, {}},
      {"JUSTIFY of a map and a field", kSet + stmt("M1", "QRVMDI", "JUSTIFY=(RIGHT,LAST)") +
                                           stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1,JUSTIFY=(ZERO,LEFT)"),
       {{1, mp::kJustify, b1(8)}, {2, fd::kJustify, "6"}}, {}},
      {"an unknown JUSTIFY keeps the run's last code",
       kSet + stmt("M1", "QRVMDI", "JUSTIFY=(FIRST)") + stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1,JUSTIFY=(XX)"),
       {{1, mp::kJustify, b1(3)}, {2, fd::kJustify, "3"}}, {}},
      {"PS=BASE and PS=8", field("F1", "POS=(1,1),LENGTH=1,PS=8") + stmt("F2", "QRVMDF", "POS=(1,5),LENGTH=1,PS=BASE"),
       {{2, fd::kPs, "8 "}, {3, fd::kPs, "B "}}, {}},

      // Statement processing: numbers, positions, sizes, lengths, pictures, XINIT.
      {"POS=81 gives line 2, column 2", field("F1", "POS=81,LENGTH=1"), {{2, hd::kLine, le(2) + le(2)}}, {}},
      {"POS=0 gives line 1, column 1", field("F1", "POS=0,LENGTH=1"), {{2, hd::kLine, le(1) + le(1)}}, {}},
      {"POS=(3,300) is stored LE", field("F1", "POS=(3,300),LENGTH=1"), {{2, hd::kLine, le(3) + le(300)}}, {}},
      {"SIZE=(24,80)", kSet + kMap, {{1, mp::kRows, b1(24) + b1(80)}}, {}},
      {"SIZE=(,132) keeps the current rows", kSet + stmt("M1", "QRVMDI", "SIZE=(,132)"),
       {{1, mp::kRows, b1(24) + b1(132)}}, {}},
      {"SIZE=(24,8) keeps the current columns", kSet + stmt("M1", "QRVMDI", "SIZE=(12,8)"),
       {{1, mp::kRows, b1(12) + b1(80)}}, {}},
      {"LENGTH=5,PICIN='9(3)' conflicts", field("F1", "POS=(1,1),LENGTH=5,PICIN='9(3)'"),
       {{2, fd::kLength, b1(5) + b1(4) + b1(3) + "9(3)"}},
       {"*** LENGTH=, PICIN=, PICOUT= have conflicting values for QRVMDF named F1"}},
      {"PICIN='X(7)' alone gives LENGTH 7", field("F1", "POS=(1,1),PICIN='X(7)'"),
       {{2, fd::kLength, b1(7)}}, {}},
      {"S9(3)V99 has string length 8, data length 5", field("F1", "POS=(1,1),PICOUT='S9(3)V99'"),
       {{2, fd::kPicoutLength, b1(8) + b1(5) + "S9(3)V99" + std::string(12, ' ')}, {2, fd::kLength, b1(5)}}, {}},
      {"a named field without a length", field("F1", "POS=(1,1)"), {{2, fd::kLength, b1(0)}},
       {"*** LENGTH=, PICIN=, PICOUT= all omitted for QRVMDF named F1"}},
      {"an unnamed field without a length is no error", field("", "POS=(1,1)"), {{2, fd::kLength, b1(0)}}, {}},
      {"9(0) is an invalid picture", field("F1", "POS=(1,1),PICIN='9(0)'"),
       {{2, fd::kPicinLength, b1(4) + b1(4)}}, {"*** Invalid PIC string 9(0) for PICIN"}},
      {"XINIT with /E gives AB", field("F1", "POS=(1,1),LENGTH=2,XINIT='C1C2'"),
       {{2, fd::kInitial, "AB" + zeros(253)}}, {}, 0, with_ebcdic()},
      {"XINIT without /E keeps the bytes", field("F1", "POS=(1,1),LENGTH=2,XINIT='C1C2'"),
       {{2, fd::kInitial, "\xC1\xC2" + zeros(253)}}, {}},
      {"XINIT with PS X'F8' and /E keeps the bytes",
       field("F1", "POS=(1,1),LENGTH=2,PS=\xF8,XINIT='C1C2'"), {{2, fd::kInitial, "\xC1\xC2"}}, {}, 0, with_ebcdic()},
      {"XINIT='C1C' is invalid", field("F1", "POS=(1,1),LENGTH=2,XINIT='C1C'"),
       {{2, fd::kInitial, zeros(255)}}, {"*** Invalid option C1C for XINIT"}},
      {"a second XINIT clears the first", field("F1", "POS=(1,1),LENGTH=2,XINIT='C1C2C3',XINIT='F1'"),
       {{2, fd::kInitial, "\xF1" + zeros(254)}}, {}},
      {"LENGTH=ABC is invalid and keeps the length", field("F1", "POS=(1,1),LENGTH=2,LENGTH=ABC"),
       {{2, fd::kLength, b1(2)}}, {"*** Invalid option ABC for LENGTH"}},
      {"LENGTH=300 does not fit a byte", field("F1", "POS=(1,1),LENGTH=300"),
       {{2, fd::kLength, b1(0)}}, {"*** Invalid option 300 for LENGTH"}},
      {"OCCURS and GRPNAME", field("F1", "POS=(1,1),LENGTH=2,OCCURS=3,GRPNAME=GRP"),
       {{2, fd::kOccurs, b1(3)}, {2, fd::kGroup, "GRP "}}, {}},
      {"the unnamed one-byte rule", field("", "POS=(1,1),LENGTH=1") + stmt("", "QRVMDF", "POS=(1,2),LENGTH=1,INITIAL=' '"),
       {{2, fd::kLength, b1(1)}, {3, fd::kLength, b1(0)}}, {}},
      {"LINE=NEXT, COLUMN=SAME, LINE=5", kSet + stmt("M1", "QRVMDI", "LINE=NEXT,COLUMN=SAME") +
                                             stmt("M2", "QRVMDI", "LINE=5,COLUMN=ABC"),
       {{1, mp::kLineKind, "N" + b1(0) + "S"}, {2, mp::kLineKind, "#" + b1(5) + " "}},
       {"*** Invalid option ABC for COLUMN"}},

      // The list.
      {"a mapset without maps is one node", kSet, {}, {}, 1},
      {"a field without POS has line and column zero", field("F1", "LENGTH=1"),
       {{2, hd::kLine, zeros(4)}}, {}},
      {"map numbers count, field numbers restart",
       kSet + kMap + stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1") + stmt("F2", "QRVMDF", "POS=(2,1),LENGTH=1") +
           stmt("M2", "QRVMDI", "SIZE=(24,80)") + stmt("F3", "QRVMDF", "POS=(1,1),LENGTH=1"),
       {{1, hd::kMapNumber, be(1) + be(0)}, {3, hd::kFieldNumber, be(2)}, {4, hd::kMapNumber, be(2) + be(0)},
        {5, hd::kMapNumber, be(2) + be(1)}, {5, hd::kMap, "M2     "}},
       {}, 6},
      {"the import stops at the first statement out of order",
       kSet + stmt("F0", "QRVMDF", "POS=(1,1),LENGTH=1") + kMap, {}, {}, 1},
      {"only the first mapset is imported",
       "PRINT NOGEN\n" + kSet + kMap + stmt("", "QRVMSD", "TYPE=FINAL") + stmt("MS2", "QRVMSD", "TYPE=MAP") + kMap,
       {}, {}, 2},

      // Comment capture and levels.
      {"a name word and a comment line", kSet + kMap + "* \"CUSTNO\" the customer\n* second line\n" +
                                             stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1"),
       {{2, fd::kNameWord, "CUSTNO "}, {2, fd::kComment, "* second line "}}, {}, 0, with_comments()},
      {"comments are ignored under /IG", kSet + kMap + "* \"CUSTNO\" the customer\n" +
                                             stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1"),
       {{2, fd::kNameWord, std::string(29, ' ')}}, {}},
      {"a level-01 group, then level-02 fields rewrite its level",
       kSet + kMap + "* CUSTOMER (01) CUST\n" + stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1") +
           "* CUSTOMER (03) NAME\n" + stmt("F2", "QRVMDF", "POS=(2,1),LENGTH=1"),
       {{2, fd::kGroup, "CUSTOMER "}, {2, fd::kLevelFlag, "M" + b1(3)}, {2, fd::kNameWord, "CUST "},
        {3, fd::kLevelFlag, "Y" + b1(3)}, {3, fd::kGroup, std::string(29, ' ')}},
       {}, 0, with_comments()},
      {"a level-02 field with no group rewrites nothing",
       kSet + kMap + "* X (02) Y\n" + stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1"),
       {{1, mp::kTrailer, "N "}, {2, fd::kLevelFlag, "Y" + b1(2)}}, {}, 0, with_comments()},
  };
}

// The fixture holds no state of its own; each row runs as a separate test with its own directory
// and its own import.
class ImportTable : public ::testing::TestWithParam<Row> {};

TEST_P(ImportTable, RecordsAndTrail) {
  const Row& row = GetParam();
  rd::TestDir dir("bmsimport");
  auto r = import_text(row.source, dir.path(), row.settings);
  if (row.nodes != 0) {
    EXPECT_EQ(r.records.size(), row.nodes);
  }
  for (const Bytes& b : row.expect) {
    // This must be an ASSERT: going on with a node number past the end would index outside the
    // vector.
    ASSERT_LT(b.node, r.records.size()) << "node " << b.node;
    // The range is checked before substr, which would otherwise shorten the piece at the record's
    // end, or throw when the offset lies beyond it.
    ASSERT_LE(b.offset + b.bytes.size(), r.records[b.node].size());
    // Both sides are std::string, so zero bytes inside the expected piece are compared like others
    // instead of ending it.
    EXPECT_EQ(r.records[b.node].substr(b.offset, b.bytes.size()), b.bytes)
        << "node " << b.node << " offset " << b.offset;
  }
  // No expected lines means that nothing may be reported at all, which is stricter than leaving
  // the trail unchecked.
  if (row.trail.empty()) {
    EXPECT_EQ(r.trail, "");
  } else {
    for (const std::string& line : row.trail) {
      // The added newline ties the match to the end of a trail line, so "Invalid operand TYPE"
      // cannot be satisfied by a longer keyword that starts the same way. Neither the order of the
      // lines nor extra lines are checked here; the Golden test does that.
      EXPECT_NE(r.trail.find(line + "\n"), std::string::npos) << line << "\nin\n" << r.trail;
    }
  }
}

// GoogleTest wants a distinct name for each parameter, so two row names must still differ after
// row_name has turned them into test names.
INSTANTIATE_TEST_SUITE_P(Rows, ImportTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return testing::row_name(info.param.name); });

// One mapset, one map and one field record, byte for byte.
TEST(ImportRecords, ByHand) {
  rd::TestDir dir("bmsimport");
  // The operands are chosen to leave a visible mark in the records: COLOR=BLUE becomes the digit 2
  // in the mapset record, while the map and field records still expect 0, so the mapset's value is
  // not copied down at this stage.
  auto r = import_text(stmt("DSET", "QRVMSD", "TYPE=MAP,TIOAPFX=YES,COLOR=BLUE") +
                           stmt("DMAP", "QRVMDI", "SIZE=(12,40),LINE=3,COLUMN=NEXT,HEADER=YES") +
                           stmt("FLD", "QRVMDF", "POS=(2,300),LENGTH=4,ATTRB=(PROT,NUM),INITIAL='AB'"),
                       dir.path());
  // Later lines index records 0 to 2, so a different count has to stop the test here.
  ASSERT_EQ(r.records.size(), 3u);
  // Builds the 31 bytes that open each of the three records; they differ in the kind character,
  // map name, position and numbers. An empty map name stands for seven zero bytes, not blanks, as
  // the mapset record has it. The position words are low byte first and the two numbers high byte
  // first.
  auto header = [](char kind, const std::string& map, uint16_t line, uint16_t column, uint16_t mapno,
                   uint16_t fieldno) {
    return std::string(1, kind) + "DSET   " + (map.empty() ? zeros(7) : map) + le(line) + le(column) +
           "4" + "DSET   " + be(mapno) + be(fieldno);
  };
  // Mostly defaults, written out by hand so that a changed default shows up. Blanks, 'N' and zero
  // bytes are different defaults and cannot stand in for one another.
  std::string set = header('1', "", 0, 0, 0, 0) + "2" + std::string(10, ' ') + std::string(6, ' ') +
                    "   " + "Y" + "N" + std::string(30, ' ') + "NNNNN" + "  " + "NNNNNNN" + "NNNNNNN" + "2" +
                    " " + zeros(2) + "NNNNNNN" + "  " + "  " + zeros(2) + "N" + zeros(2) + "0" + "    " +
                    zeros(40) + " ";
  // Checks the expectation itself before the import's record: 31 header bytes plus 139 of the
  // mapset. A slip in counting blanks above is then reported as a wrong length, not as a long byte
  // mismatch.
  ASSERT_EQ(set.size(), 170u);
  EXPECT_EQ(r.records[0], set);
  // LINE=3 is stored as '#' with the number 3, and COLUMN=NEXT as 'N' with the number 0. The line
  // and column words of the header stay 0 for a map; its number is 1 and its field number 0.
  std::string map = header('4', "DMAP   ", 0, 0, 1, 0) + b1(12) + b1(40) + "#" + b1(3) + "N" + b1(0) + " " +
                    "NNNNN" + "  " + "NNNNNNN" + "NNNNNNN" + "0" + " " + zeros(2) + "NNNNNNN" + "  " + " " +
                    "  " + zeros(2) + "N" + zeros(2) + "0" + "    " + b1(0) + "YN" + " ";
  ASSERT_EQ(map.size(), 89u);
  EXPECT_EQ(r.records[1], map);
  // INITIAL is padded with blanks to 255 characters, unlike XINIT, whose rows above expect zero
  // bytes after the data.
  std::string initial = "AB" + std::string(253, ' ');
  // The position goes into the header as 2 and 300. Column 300 needs both bytes of its word and is
  // kept as written although the map is only 40 columns wide. ATTRB=(PROT,NUM) gives the "PY" of
  // the attribute flags, with the unset ones blank.
  std::string fld = header('7', "DMAP   ", 2, 300, 1, 1) + "FLD    " + std::string(29, ' ') +
                    std::string(29, ' ') + b1(4) + b1(0) + b1(0) + std::string(20, ' ') + b1(0) + b1(0) +
                    std::string(20, ' ') + " " + b1(0) + b1(0) + std::string(36, ' ') + "PY    " + " " +
                    "0" + " " + zeros(2) + "NNNNNNN" + "  " + " " + "  " + initial + std::string(69, ' ');
  ASSERT_EQ(fld.size(), 527u);
  EXPECT_EQ(r.records[2], fld);
}

// --- The trail ---

std::string golden_source() {
  std::string s;
  for (int i = 0; i < 9; ++i) s += "* comment line\n";
  // Mixes valid operands with two bad values and one unknown keyword, so the trail must report
  // just the bad ones, in statement order. The run of blanks between operands must not disturb
  // those that follow.
  s += kSet + "\n" + stmt("M1", "QRVMDI", "SIZE=(24,80),COLOR=PURPLE,HILIGHT=FLASH," + std::string(20, ' ') +
                                          "LINE=1,COLUMN=1,JUSTIFY=(LEFT),CTRL=(FREEKB),JUNK" + std::string(50, 'Z') +
                                          "=1");
  s += stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1,CASE=UPPER");
  return s;
}

// Compares the whole trail, so it also fails on extra lines, wrong order or changed spacing. The
// expected form is a title block once, then for each statement with errors a heading, the line
// number of its first line, its source lines and its error lines.
TEST(ImportTrail, Golden) {
  rd::TestDir dir("bmsimport");
  auto r = import_text(golden_source(), dir.path());
  const std::string dashes(57, '-');
  std::string expected = dashes + "\n" + "               PXL BMS import error file\n" + dashes + "\n" +
                         "*** Error in QRVMDI macro ***\n" + "Line =     12\n";
  // The three lines of the continued statement, as read.
  std::string src = golden_source();
  // Finds the map statement by its label; nothing earlier in the source contains "M1 ".
  size_t at = src.find("M1 ");
  // Three is the number of lines the statement takes up in golden_source; a longer or shorter
  // operand list there may need another count here.
  for (int i = 0; i < 3; ++i) {
    size_t nl = src.find('\n', at);
    // The lines are copied from the source, less their trailing blanks, because the trail shows a
    // statement as it was read but without the blanks that fill it up to 80 columns.
    std::string line = src.substr(at, nl - at);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    expected += line + "\n";
    at = nl + 1;
  }
  expected += "*** Invalid option PURPLE for COLOR\n";
  expected += "*** Invalid option FLASH for HILIGHT\n";
  // The keyword in the source is JUNK followed by 50 Z, and a keyword keeps kKeywordWidth (8)
  // characters, hence JUNK and four Z.
  expected += "*** Invalid operand JUNKZZZZ\n";
  // A second statement with an error gets a heading of its own, but no second title block. stmt
  // already ends its text with a newline, so none is added after it.
  expected += "*** Error in QRVMDF macro ***\nLine =     15\n" + stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=1,CASE=UPPER");
  expected += "*** Invalid option UPPER for CASE\n";
  EXPECT_EQ(r.trail, expected);
}

TEST(ImportTrail, ErrorLinesAreCutAtColumn80) {
  rd::TestDir dir("bmsimport");
  std::string value(100, 'Q');
  auto r = import_text(field("F1", "POS=(1,1),LENGTH=1,COLOR=" + value), dir.path());
  // "*** Invalid option " takes 19 of the 80 columns, leaving room for 61 of the 100 letters; the
  // closing " for COLOR" is lost. The newlines on both sides prove that the line starts and ends
  // exactly there. At 100 characters the value is under the 255 limit, so no limit message
  // interferes.
  EXPECT_NE(r.trail.find("\n*** Invalid option " + value.substr(0, 80 - 19) + "\n"), std::string::npos) << r.trail;
}

TEST(ImportTrail, VerboseShowsTheSameOnTheConsole) {
  rd::TestDir dir("bmsimport");
  Settings s;
  s.verbose = true;
  auto r = import_text(golden_source(), dir.path(), s);
  std::string console;
  for (const std::string& l : r.console) console += l + "\n";
  // Every trail line after the title block is on the console, in order.
  std::string trail = r.trail.substr(r.trail.find("*** Error in QRVMDI"));
  // Position in the console text from which the next trail line is searched.
  size_t from = 0;
  size_t p = 0;
  while (p < trail.size()) {
    size_t nl = trail.find('\n', p);
    std::string line = trail.substr(p, nl - p) + "\n";
    // Searching onward from the previous match checks the order while letting other console lines,
    // such as the "Processing" ones, stand in between. A line that occurs twice in the trail must
    // also occur twice on the console.
    size_t found = console.find(line, from);
    ASSERT_NE(found, std::string::npos) << line;
    from = found + line.size();
    p = nl + 1;
  }
  // The name is shown at its full width of seven characters, so "MS" is followed by five blanks.
  EXPECT_NE(console.find("Processing MAPSET  MS     \n"), std::string::npos);
  EXPECT_NE(console.find("Processing MAP     M1     \n"), std::string::npos);
}

TEST(ImportTrail, CleanRunLeavesNoTrailAndAnOldOneUntouched) {
  rd::TestDir dir("bmsimport");
  std::string name = dir.path() + "/MAPS.trl";
  {
    // The stream is a temporary, closed at the end of this statement, so the old text is on disk
    // before the import starts.
    std::ofstream(name) << "old trail\n";
  }
  Import imp([](const std::string&) {});
  // Must be set before run, since the trail takes its name from it: MAPS.bms leads to the MAPS.trl
  // written above.
  imp.macro_name = dir.path() + "/MAPS.bms";
  // MemorySource keeps pointers into the text and does not copy it, so the string needs a name
  // that outlives the run; a temporary would be gone before the first line is read.
  const std::string text = kSet + kMap;
  MemorySource src(text);
  ASSERT_TRUE(imp.run(src));
  imp.close_trail();
  EXPECT_FALSE(imp.trail_created());
  // The old text must survive because the trail file is opened for the first error, not at the
  // start of a run.
  EXPECT_EQ(read_file(name), "old trail\n");
}

TEST(ImportTrail, Naming) {
  // Only a dot in the last path component counts, and the last such dot starts the extension,
  // whatever its length: x.y.bms gives x.y.trl, while the dot of dir.d is left alone. A dot that
  // begins the file name is part of the name, so .BMS becomes .BMS.trl.
  const std::pair<const char*, const char*> cases[] = {
      {"MAP1.BMS", "MAP1.trl"}, {"MAPSRC", "MAPSRC.trl"},       {".BMS", ".BMS.trl"},
      {"dir.d/MAP", "dir.d/MAP.trl"}, {"MAP1.BMSX", "MAP1.trl"}, {"a/b.c/.x", "a/b.c/.x.trl"},
      {"x.y.bms", "x.y.trl"}};
  for (const auto& [macro, trail] : cases) EXPECT_EQ(Import::trail_name(macro), trail) << macro;
}

TEST(ImportTrail, ADirectoryInItsPlace) {
  rd::TestDir dir("bmsimport");
  // A directory under the trail's name makes opening it for writing fail even for a privileged
  // user, which removing permissions would not.
  ASSERT_EQ(::mkdir((dir.path() + "/MAPS.trl").c_str(), 0755), 0);
  auto r = import_text(field("F1", "POS=(1,1),LENGTH=1,COLOR=PURPLE,HILIGHT=FLASH") +
                           stmt("F2", "QRVMDF", "POS=(2,1),LENGTH=1,CASE=X"),
                       dir.path());
  // Three errors give three console lines: COLOR meets the failed open, HILIGHT and CASE then each
  // give the writing message. The headings and source lines that cannot be written add no messages
  // of their own. The path follows the first text without a blank.
  std::vector<std::string> expected = {"Error opening .trl file" + dir.path() + "/MAPS.trl",
                                       "Error writing to .trl file", "Error writing to .trl file"};
  EXPECT_EQ(r.console, expected);
  EXPECT_FALSE(r.import->trail_created());
  // Mapset, map and two fields: a trail that cannot be opened does not stop the import or lose a
  // node.
  EXPECT_EQ(r.records.size(), 4u);
}

}  // namespace
}  // namespace qrv::bms_import
