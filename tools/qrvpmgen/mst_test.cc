// The load module of a test mapset: every map header and field entry against a table, each
// map's stream drawn by the screen engine, and the refusals of the generator run for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "terminal/datastream/datastream.h"
#include "terminal/engine/engine_fixture.h"
#include "terminal/records/mst.h"
#include "resource/rdfile/test_dir.h"
#include "tests/region/run_program.h"
#include "tools/qrvpbms/testing/import_helpers.h"
#include "tools/qrvpbms/testing/test_mapset.h"
#include "tools/qrvpmgen/mst_writer.h"

namespace qrv::mstgen {
namespace {

using bms_import::testing::import_text;
using bms_import::testing::stmt;
using bms_import::testing::test_source;
namespace fs = std::filesystem;

std::string wide_source() {
  return stmt("WIDE", "QRVMSD", "TYPE=MAP,TERM=3270-5") + stmt("WMAP", "QRVMDI", "SIZE=(27,132)") +
         stmt("", "QRVMDF", "POS=(1,1),INITIAL='WIDE START'") +
         stmt("WF", "QRVMDF", "POS=(27,100),LENGTH=10,INITIAL='WIDE END'");
}

// Takes source text through import, layout and module build within the test process. An import
// complaint fails the test without stopping it; a refusal by lay_out or build_module gives an
// empty string, and its text goes to reason if the caller passed one.
std::string module_of(const std::string& source, std::string* reason = nullptr) {
  rd::TestDir dir("mstgen");
  auto r = import_text(source, dir.path());
  EXPECT_EQ(r.trail, "");
  bmslist::MapsetLayout layout;
  std::string why, bytes;
  if (!bmslist::lay_out(r.head(), &layout, &why) || !build_module(layout, &bytes, &why)) {
    if (reason != nullptr) *reason = why;
    return "";
  }
  return bytes;
}

// One map as found in a module. The pointers lead into the module string given to maps_of and own
// nothing, so that string must outlive the Map and stay unchanged.
struct Map {
  std::string name;
  const uint8_t* header;
  const uint8_t* table;
  size_t entries;
  const uint8_t* stream;
  size_t stream_length;
};

// Goes by the directory alone: each entry gives a map's offset from the start of the module and
// two lengths, which place header, field table and stream one after another. A wrong length fails
// an EXPECT but does not end the loop.
std::vector<Map> maps_of(const std::string& module) {
  std::vector<Map> out;
  const auto* p = reinterpret_cast<const uint8_t*>(module.data());
  for (int i = 0; i < p[mst::kMapCount]; ++i) {
    const uint8_t* e = p + mst::kDirectoryOffset + i * mst::kEntrySize;
    Map m;
    m.name.assign(reinterpret_cast<const char*>(e), 7);
    const uint32_t off = mst::get32(e + mst::kEntryMapOffset);
    const uint32_t table = mst::get32(e + mst::kEntryFieldTableLength);
    const uint32_t block = mst::get32(e + mst::kEntryStreamBlockLength);
    EXPECT_LE(off + mst::kMapHeaderSize + table + block, module.size());
    m.header = p + off;
    m.table = p + off + mst::kMapHeaderSize;
    m.entries = table / mst::kFieldEntrySize;
    m.stream = m.table + table + mst::kStreamBlockHeader;
    // The stream's length stands at the start of its block header; header and stream together must
    // come to the block length in the directory.
    m.stream_length = mst::get16(m.table + table);
    EXPECT_EQ(m.stream_length + mst::kStreamBlockHeader, block);
    out.push_back(m);
  }
  return out;
}

TEST(LoadModule, FileHeaderAndDirectory) {
  std::string module = module_of(test_source());
  ASSERT_FALSE(module.empty());
  const auto* p = reinterpret_cast<const uint8_t*>(module.data());
  // The literal starts with a null byte, so its length is given. The 5 is the number of maps, the
  // 3 the height of TRL, the one trailer map.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 6), std::string("\0\0\x05\x03\0\0", 6));
  std::vector<std::string> names;
  for (const Map& m : maps_of(module)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"BASIC  ", "EXT    ", "HDR    ", "TRL    ", "NUM    "}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p[mst::kDirectoryOffset + i * 20 + 7], ' ');
}

struct HeaderRow {
  const char* map;
  std::string bytes;  // header bytes 0-11
  std::string flags;  // 25-31
};

// BASIC's bytes begin with the symbolic length 0x35 = 53, the height 10 and the width 80. The 53
// follows from its last field, whose group starts at 47 and takes 3 bytes more than its 4 of data:
// 47 + 3 + 4 - 1.
TEST(LoadModule, MapHeaders) {
  const HeaderRow rows[] = {
      {"BASIC", std::string("\0\x35\x0a\x50\x03\x0a\x03\x01\x00NN ", 12), "N YNNNN"},
      {"EXT", std::string("\0\x16\x05\x28\0\0\xfe\xff\x00NNB", 12), "N NYYNN"},
      {"HDR", std::string("\0\x0c\x02\x50\0\0\x01\x01\x03YN ", 12), "N NNNNN"},
      {"TRL", std::string("\0\x0c\x03\x50\0\0\xfe\x01\x04NY ", 12), "N NNNNN"},
      {"NUM", std::string("\0\x16\x04\x28\0\0\x05\x14\x00NNB", 12), "N NYYYY"},
  };
  std::string module = module_of(test_source());
  std::vector<Map> maps = maps_of(module);
  ASSERT_EQ(maps.size(), std::size(rows));
  for (size_t i = 0; i < maps.size(); ++i) {
    const uint8_t* h = maps[i].header;
    SCOPED_TRACE(rows[i].map);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 12), rows[i].bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 12), 13), std::string(13, ' '));
    std::string flags(reinterpret_cast<const char*>(h + 25), 7);
    // Byte 25 FREEKB: the map's CTRL when given (BASIC's has FRSET only), else the mapset's.
    std::string expected = rows[i].flags;
    if (i != 0) expected[0] = 'Y';
    EXPECT_EQ(flags, expected);
    EXPECT_EQ(h[32], 0);
    EXPECT_EQ(h[33], 0);
  }
}

// The line and column are the zero-based screen position of the attribute, not of the data. The
// group and data offsets count from 1, data within the map's stream.
struct EntryRow {
  const char* map;
  size_t index;
  uint8_t line, column;
  uint16_t length, group, data;
  uint8_t justify, attribute, colour, highlight, charset, validation;
};

// The data offsets can be worked out by hand. In BASIC the constant TITLE takes 3 + 2 + 5 = 10
// bytes and the next SBA and SF five more, so the first field's data start at 16. Its 8 bytes, a
// field of orders only that ends it, and the next field's orders lead to 16 + 8 + 5 + 5 = 34.
TEST(LoadModule, FieldEntries) {
  const EntryRow rows[] = {
      {"BASIC", 0, 3, 9, 8, 13, 16, 3, ds::code_char(0x01), 0xF4, 0, 0, 0},
      {"BASIC", 1, 4, 9, 6, 24, 34, 4, ds::code_char(0x10), 0xF4, 0, 0, 0},
      {"BASIC", 2, 6, 1, 4, 33, 45, 3, ds::code_char(0x20), 0xF4, 0, 0, 0},
      {"BASIC", 3, 6, 6, 4, 40, 54, 3, ds::code_char(0x20), 0xF4, 0, 0, 0},
      {"BASIC", 4, 6, 11, 4, 47, 63, 3, ds::code_char(0x20), 0xF4, 0, 0, 0},
      {"EXT", 0, 0, 0, 5, 13, 12, 3, ds::code_char(0x00), 0xF2, 0xF2, 0, 0},
      {"NUM", 0, 4, 19, 3, 13, 16, 3, ds::code_char(0x0C), 0xF4, 0, '8', 0x04},
  };
  std::string module = module_of(test_source());
  std::vector<Map> maps = maps_of(module);
  const size_t counts[] = {5, 1, 0, 0, 1};
  for (size_t i = 0; i < maps.size(); ++i) EXPECT_EQ(maps[i].entries, counts[i]) << maps[i].name;
  for (const EntryRow& row : rows) {
    SCOPED_TRACE(std::string(row.map) + " " + std::to_string(row.index));
    const Map* m = nullptr;
    for (const Map& x : maps) {
      // The blank after the prefix makes it the whole name, so a map whose name merely begins with
      // row.map does not match.
      if (x.name.rfind(row.map, 0) == 0 && x.name[std::strlen(row.map)] == ' ') m = &x;
    }
    ASSERT_NE(m, nullptr);
    ASSERT_LT(row.index, m->entries);
    const uint8_t* e = m->table + row.index * mst::kFieldEntrySize;
    EXPECT_EQ(e[mst::kFieldLine], row.line);
    EXPECT_EQ(e[mst::kFieldColumn], row.column);
    EXPECT_EQ(mst::get16(e + mst::kFieldLength), row.length);
    EXPECT_EQ(mst::get16(e + mst::kFieldGroupOffset), row.group);
    EXPECT_EQ(e[mst::kFieldJustify], row.justify);
    EXPECT_EQ(e[mst::kFieldAttribute], row.attribute);
    EXPECT_EQ(e[mst::kFieldColour], row.colour);
    EXPECT_EQ(e[mst::kFieldHighlight], row.highlight);
    EXPECT_EQ(e[mst::kFieldCharacterSet], row.charset);
    EXPECT_EQ(e[mst::kFieldValidation], row.validation);
    // The OR is zero only when all four bytes are; build_module leaves them as its zeroed entry
    // has them.
    EXPECT_EQ(e[8] | e[14] | e[16] | e[17], 0);
    // The data offset names the field's SF or SFE; its data (at row.data) follow it.
    const uint16_t at = mst::get16(e + mst::kFieldDataOffset);
    // Offsets count from 1, so a 0 would put the pointer before the stream.
    ASSERT_GE(at, 1);
    const uint8_t* order = m->stream + at - 1;
    if (m->header[mst::kAttributeMode] == ' ') {
      EXPECT_EQ(order[0], 0x1D);
      EXPECT_EQ(order[1], row.attribute);
      EXPECT_EQ(at + 2, row.data);
    } else {
      // Each enabled kind adds a pair to that of the attribute. EXT has two kinds, so its SFE
      // takes 2 + 2 * 3 = 8 bytes, and with the order at 4 the data start at 12.
      const int kinds = (m->header[28] == 'Y') + (m->header[29] == 'Y') + (m->header[30] == 'Y') +
                        (m->header[31] == 'Y');
      EXPECT_EQ(order[0], 0x10);
      EXPECT_EQ(order[1], 1 + kinds);
      EXPECT_EQ(order[2], 0xC0);
      EXPECT_EQ(order[3], row.attribute);
      EXPECT_EQ(at + 2 + 2 * (1 + kinds), row.data);
    }
    EXPECT_LE(row.data - 1 + row.length, m->stream_length);
  }
}

// The stream block written with erase to the engine's screen: constants and attributes at
// their rows and columns.
struct Screen {
  enginetest::Rig<Engine<false>> rig;
  Screen(int rows, int columns) : rig(rows, columns, rows + 1, columns) {}
  // The stream has no terminator, and in a module the next map's header can follow it directly, so
  // it is copied by its length behind the three bytes that open the request.
  void show(const Map& m) {
    std::string request = "5" + std::string(1, static_cast<char>(ds::code_char(0x02))) + std::string(1, '\0');
    request.append(reinterpret_cast<const char*>(m.stream), m.stream_length);
    rig.run(request);
  }
  std::string at(int row, int column, size_t n) const { return rig.row(row).substr(column, n); }
  // Takes a zero-based row and column, while the engine counts positions from 1: row 2, column 1
  // at 80 columns is 2 * 80 + 1 + 1 = 162. The width must be the one the Screen was made with.
  int attribute(int row, int column, int columns) const {
    return rig.engine->field_attribute(row * columns + column + 1);
  }
};

TEST(LoadModule, StreamsOnTheScreen) {
  std::string module = module_of(test_source());
  std::vector<Map> maps = maps_of(module);
  {
    Screen s(24, 80);
    s.show(maps[0]);  // BASIC, baked at line 3
    EXPECT_EQ(s.at(2, 2, 5), "TITLE");
    EXPECT_EQ(s.attribute(2, 1, 80), 0x80 | 0x38);
    EXPECT_EQ(s.at(3, 10, 3), "ABC");
    EXPECT_EQ(s.attribute(3, 9, 80), 0x80 | 0x01);
    // This attribute ends the 8-byte field: the field's own attribute is at column 9 and its data
    // take 10 to 17.
    EXPECT_EQ(s.attribute(3, 18, 80), 0x80 | 0x30);
    EXPECT_EQ(s.attribute(4, 9, 80), 0x80 | 0x10);
    // Positions 483 to 486 are the four data bytes at columns 2 to 5 of row 6, behind the
    // attribute at column 1.
    EXPECT_EQ(s.rig.received(6 * 80 + 3, 6 * 80 + 6), "\xC1\xC2..");
    EXPECT_EQ(s.attribute(6, 6, 80), 0x80 | 0x20);
    EXPECT_EQ(s.attribute(6, 11, 80), 0x80 | 0x20);
  }
  {
    Screen s(24, 80);
    s.show(maps[1]);  // EXT, relative to line 0, column 0
    EXPECT_EQ(s.attribute(0, 0, 80), 0x80);
    EXPECT_EQ(s.at(1, 1, 4), "BLUE");
    EXPECT_EQ(s.at(2, 1, 5), "PLAIN");
  }
  // Both maps draw at row 0: nothing in TRL's stream puts it at the foot of the screen.
  for (int i : {2, 3}) {  // HDR (numbered line 1), TRL (relative: JUSTIFY=LAST)
    Screen s(24, 80);
    s.show(maps[i]);
    EXPECT_EQ(s.at(0, 1, 7), i == 2 ? "HEADER " : "TRAILER");
    EXPECT_EQ(s.attribute(0, 0, 80), 0x80 | 0x30);
  }
  {
    Screen s(24, 80);
    s.show(maps[4]);  // NUM at line 5, column 20
    EXPECT_EQ(s.attribute(4, 19, 80), 0x80 | 0x0C);
    EXPECT_EQ(s.at(5, 20, 8), "NUMBERED");
  }
  {
    std::string wide = module_of(wide_source());
    std::vector<Map> w = maps_of(wide);
    ASSERT_EQ(w.size(), 1u);
    Screen s(27, 132);
    s.show(w[0]);
    EXPECT_EQ(s.at(0, 1, 10), "WIDE START");
    EXPECT_EQ(s.at(26, 100, 8), "WIDE END");
    // Positions are split by the screen width: 26 * 132 + 99 = 3531 gives 26 and 99, where a
    // divisor of 80 would give 44 and 11.
    EXPECT_EQ(w[0].table[0], 26);
    EXPECT_EQ(w[0].table[1], 99);
  }
}

TEST(LoadModule, ExtendedPairs) {
  std::string module = module_of(test_source());
  std::vector<Map> maps = maps_of(module);
  const Map& ext = maps[1];
  std::string s(reinterpret_cast<const char*>(ext.stream), ext.stream_length);
  // A named field has a pair per enabled kind; constants only the pairs with a value.
  EXPECT_NE(s.find(std::string("\x10\x03\xc0 \x42\xf2\x41\xf2", 8)), std::string::npos);
  // This constant has a colour but no highlight, so its count is 2 although the map enables both
  // kinds. BLUE is a literal of its own because its B is a hex digit and would be read as part of
  // the escape before it.
  EXPECT_NE(s.find(std::string("\x10\x02\xc0") + static_cast<char>(ds::code_char(0x30)) + "\x42\xf1" + "BLUE"),
            std::string::npos);
  EXPECT_NE(s.find(std::string("\x10\x02\xc0") + static_cast<char>(ds::code_char(0x30)) + "\x42\xf4" + "PLAIN"),
            std::string::npos);
}

// --- Refusals, by the real program ---

struct Refusal {
  const char* name;
  std::string source;
  std::string line;  // the start of the generator's line
};

// The statements start 600 positions apart so that repeated fields stay clear of each other: 240
// occurrences of an attribute and one data byte take 480.
std::string many_fields(int statements, const std::string& operands) {
  std::string s;
  for (int i = 0; i < statements; ++i) s += stmt("", "QRVMDF", "POS=" + std::to_string(i * 600) + "," + operands);
  return s;
}

// Several rows sit just past a limit: 255 + 246 = 501 entries against 500, 61 lines against 60, 28
// lines against 27 at 132 columns. The row for the stream length makes 3 * 240 = 720 constants of
// 3 + 2 + 10 + 1 = 16 bytes, 11520 in all; they have no label and so do not count as entries,
// which would be refused as well.
std::vector<Refusal> refusals() {
  const std::string set = stmt("MS", "QRVMSD", "TYPE=MAP");
  const std::string map = stmt("M1", "QRVMDI", "SIZE=(10,80)");
  std::string maps256;
  // The module keeps the map count in one byte, where 256 would become 0.
  for (int i = 0; i < 256; ++i) maps256 += stmt("M" + std::to_string(i), "QRVMDI", "SIZE=(1,1)");
  return {
      {"no mapset label", stmt("", "QRVMSD", "TYPE=MAP") + map, "qrvpmgen: the mapset has no label"},
      {"a map without a label", set + stmt("", "QRVMDI", "SIZE=(10,80)"), "qrvpmgen: map 1 has no label"},
      {"two maps of one name", set + map + map, "qrvpmgen: two maps are named M1"},
      {"a name with a slash", stmt("A/B", "QRVMSD", "TYPE=MAP") + map, "qrvpmgen: the mapset name \"A/B\""},
      {"a name with dots", set + stmt("A..B", "QRVMDI", "SIZE=(10,80)"), "qrvpmgen: the map name \"A..B\""},
      {"no maps", set, "qrvpmgen: the mapset has no maps"},
      {"more than 255 maps", set + maps256, "qrvpmgen: the mapset has 256 maps"},
      {"a field without POS", set + map + stmt("F1", "QRVMDF", "LENGTH=1"), "qrvpmgen: field F1 of map M1 has no POS"},
      {"an attribute outside the map", set + map + stmt("F1", "QRVMDF", "POS=(11,1),LENGTH=1"),
       "qrvpmgen: the attribute position of field F1"},
      {"data past the map", set + map + stmt("F1", "QRVMDF", "POS=(10,75),LENGTH=10"),
       "qrvpmgen: the data of field F1 of map M1 run past"},
      {"overlapping fields", set + map + stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=10") + stmt("F2", "QRVMDF", "POS=(1,5),LENGTH=2"),
       "qrvpmgen: field F1 of map M1 and field F2 of map M1 overlap"},
      {"wider than the screen", set + stmt("M1", "QRVMDI", "SIZE=(10,132)"), "qrvpmgen: map M1 is 132 columns wide"},
      {"taller than the tallest screen", set + stmt("M1", "QRVMDI", "SIZE=(61,80)"), "qrvpmgen: map M1 has 61 lines"},
      {"27 lines at 132 columns", stmt("MS", "QRVMSD", "TERM=3270-5") + stmt("M1", "QRVMDI", "SIZE=(28,132)"),
       "qrvpmgen: map M1 has 28 lines"},
      {"placed past the screen", set + stmt("M1", "QRVMDI", "SIZE=(60,80),LINE=2"), "qrvpmgen: map M1 placed at line 2"},
      {"more than 500 entries",
       set + stmt("M1", "QRVMDI", "SIZE=(24,80)") + stmt("A", "QRVMDF", "POS=(1,1),LENGTH=1,OCCURS=255") +
           stmt("B", "QRVMDF", "POS=(8,1),LENGTH=1,OCCURS=246"),
       "qrvpmgen: map M1 has 501 fields"},
      {"a stream over 9998 bytes",
       set + stmt("M1", "QRVMDI", "SIZE=(24,80),EXTATT=YES") +
           many_fields(3, "LENGTH=1,INITIAL='X',OCCURS=240,COLOR=RED,HILIGHT=BLINK,PS=8,VALIDN=MUSTFILL"),
       "qrvpmgen: the stream of map M1 is"},
      {"an order byte in an initial value", set + map + stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=2,XINIT='C111'"),
       "qrvpmgen: the initial value of field F1 of map M1 holds X'11'"},
  };
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, ExitEightKeepTheOldFile) {
  const Refusal& row = GetParam();
  rd::TestDir dir("mstgen");
  fs::create_directories(dir.path() + "/zj/lib");
  fs::create_directories(dir.path() + "/out");
  std::ofstream(dir.path() + "/S.bms") << row.source;
  const std::string old = "old module";
  // Names that a refused run might still write: MS from the usual label, .MST from an empty one,
  // A.MST from a name cut at its slash.
  for (const char* name : {"MS.MST", ".MST", "A.MST"}) std::ofstream(dir.path() + "/out/" + name) << old;
  auto r = testing_region::run_shell("cd " + dir.path() + " && env -u ZJMODP -u ZJLIBP ZJDIR=" + dir.path() +
                                     "/zj ZJBMSMST=" + dir.path() + "/out " QRV_BUILD_DIR "/bin/qrvpbms S.bms /M");
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_NE(r.output.find("\n" + row.line), std::string::npos) << r.output;
  // With no error trail the source itself was accepted, so the refusal is the generator's.
  EXPECT_EQ(r.output.find("Error trail"), std::string::npos) << r.output;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path() + "/out")) {
    ++files;
    EXPECT_EQ(read_file(e.path()), old) << e.path();
  }
  // Nothing may be added either, such as a temporary or a partly written module.
  EXPECT_EQ(files, 3u);
}

// Test names may hold only letters, digits and underscores, so the row's description has to go
// through row_name.
INSTANTIATE_TEST_SUITE_P(Rows, Refusals, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return bms_import::testing::row_name(info.param.name);
                         });

// The directory none is not created, so it is the write that fails, after layout and build have
// succeeded.
TEST(LoadModuleFile, AnUnwritableDirectoryLeavesNothing) {
  rd::TestDir dir("mstgen");
  fs::create_directories(dir.path() + "/zj/lib");
  std::ofstream(dir.path() + "/S.bms") << test_source();
  auto r = testing_region::run_shell("cd " + dir.path() + " && env -u ZJMODP -u ZJLIBP ZJDIR=" + dir.path() +
                                     "/zj ZJBMSMST=" + dir.path() + "/none " QRV_BUILD_DIR "/bin/qrvpbms S.bms /M");
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_NE(r.output.find("qrvpmgen: cannot write in " + dir.path() + "/none"), std::string::npos) << r.output;
}

TEST(LoadModuleFile, ReplacesTheOldFileWhole) {
  rd::TestDir dir("mstgen");
  fs::create_directories(dir.path() + "/zj/lib");
  std::ofstream(dir.path() + "/S.bms") << test_source();
  // This is longer than the new module, so a file written over without being cut would keep a tail
  // of x and fail the comparison.
  std::ofstream(dir.path() + "/TSTSET.MST") << std::string(100000, 'x');
  auto r = testing_region::run_shell("cd " + dir.path() + " && env -u ZJMODP -u ZJLIBP -u ZJBMSMST ZJDIR=" +
                                     dir.path() + "/zj " QRV_BUILD_DIR "/bin/qrvpbms S.bms /M");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(read_file(dir.path() + "/TSTSET.MST"), module_of(test_source()));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // the source and the module: no temporary left
}

}  // namespace
}  // namespace qrv::mstgen
