// The symbolic-map headers compiled as C11 and C++20 by the build's compilers into a program
// that prints each struct's size and each group's offset, compared with the load module; and
// the names the header generator refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "resource/rdfile/test_dir.h"
#include "terminal/records/mst.h"
#include "tests/region/run_program.h"
#include "tools/qrvpbms/testing/import_helpers.h"
#include "tools/qrvpcgen/header_writer.h"
#include "tools/qrvpmgen/mst_writer.h"

namespace qrv::cgen {
namespace {

using bms_import::testing::import_text;
using bms_import::testing::stmt;
namespace fs = std::filesystem;

// The cases for the header are an unnamed field, a comment line that supplies a name, a group,
// arrays of 3 and 2, a length taken from a picture and an extended map. EMPTY has no fields and
// exercises the tioapfx half of the size condition in expected_for().
std::string test_source() {
  return stmt("TSTSET", "QRVMSD", "TYPE=MAP,TIOAPFX=YES") +
         stmt("BASIC", "QRVMDI", "SIZE=(10,80)") +
         stmt("", "QRVMDF", "POS=(1,2),INITIAL='TITLE'") +
         "* \"CUSTOMER-NAME\" the name\n" +
         stmt("NAME", "QRVMDF", "POS=(2,10),LENGTH=8,ATTRB=(UNPROT,IC),GRPNAME=PERSON") +
         stmt("LIST", "QRVMDF", "POS=(5,2),LENGTH=4,OCCURS=3") +
         stmt("AMT", "QRVMDF", "POS=(3,10),PICIN='9(5)V99'") +
         stmt("EXT", "QRVMDI", "SIZE=(5,40),EXTATT=YES") +
         stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=5") +
         stmt("ROWS", "QRVMDF", "POS=(2,1),LENGTH=9,OCCURS=2") +
         stmt("EMPTY", "QRVMDI", "SIZE=(1,80)");
}

// The two strings grow in step: a printf added to the program needs its number added to the output
// at the same point, since the whole outputs are compared.
struct Expected {
  std::string program;  // the printing program's source
  std::string output;   // what it must print
};

// From the header's layout and the load module: a program printing sizeof and offsetof of
// every group, and the numbers the module says they must be.
Expected expected_for(const std::string& header_name, const bmslist::MapsetLayout& layout,
                      const std::string& module) {
  Expected e;
  e.program = "#include <stddef.h>\n#include <stdio.h>\n#include \"" + header_name + "\"\nint main(void) {\n";
  const auto* p = reinterpret_cast<const uint8_t*>(module.data());
  for (size_t i = 0; i < layout.maps.size(); ++i) {
    const bmslist::MapLayout& m = layout.maps[i];
    // The directory has one entry per map in layout order; the entry gives the map's offset, and
    // the field table follows the fixed-size map header. The module must therefore be complete and
    // match the layout.
    const uint8_t* entry = p + mst::kDirectoryOffset + i * mst::kEntrySize;
    const uint8_t* map = p + mst::get32(entry + mst::kEntryMapOffset);
    const uint8_t* table = map + mst::kMapHeaderSize;
    if (m.entries != 0 || m.tioapfx) {
      e.program += "  printf(\"%zu\\n\", sizeof(" + m.name + "));\n";
      e.output += std::to_string(mst::get16(map + mst::kSymbolicLength)) + "\n";
    }
    // k counts table entries, not layout fields: unnamed fields are passed over without moving it,
    // so the named ones line up with entries 0, 1, 2.
    size_t k = 0;
    for (const bmslist::FieldLayout& f : m.fields) {
      if (!f.named()) continue;
      std::string member = f.occurs > 1 ? f.name + "[" + std::to_string(f.occurrence) + "].L" : f.name + "L";
      e.program += "  printf(\"%zu\\n\", offsetof(" + m.name + ", " + member + "));\n";
      // The module's offset is one higher than the C offset, so a stored 13 must match an offsetof
      // of 12.
      e.output += std::to_string(mst::get16(table + k++ * mst::kFieldEntrySize + mst::kFieldGroupOffset) - 1) + "\n";
    }
  }
  e.program += "  return 0;\n}\n";
  return e;
}

// Compiles `source` with `compiler` and runs it; its output.
std::string compile_and_run(const std::string& dir, const std::string& compiler, const std::string& flags,
                            const std::string& file, const std::string& source) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // compiler starts.
  std::ofstream(dir + "/" + file) << source;
  auto c = testing_region::run_shell("cd " + dir + " && " + compiler + " " + flags + " -o prog " + file, 120000);
  EXPECT_EQ(c.exit_code, 0) << c.output;
  // Both compilers write to the same prog. Without this return, a failed C++ compile would run the
  // program left by the C one and could show matching numbers.
  if (c.exit_code != 0) return "";
  return testing_region::run_shell(dir + "/prog").output;
}

// One program text is compiled as C and as C++, so a layout that differs in either language, or a
// single warning, fails the check. The header must already be in dir, since the quoted include
// looks beside the program.
void check_compiles(const std::string& dir, const std::string& header_name, const bmslist::MapsetLayout& layout,
                    const std::string& module) {
  Expected e = expected_for(header_name, layout, module);
  EXPECT_EQ(compile_and_run(dir, QRV_C_COMPILER, "-std=c11 -Wall -Wextra -Werror -pedantic", "p.c", e.program),
            e.output);
  EXPECT_EQ(compile_and_run(dir, QRV_CXX_COMPILER, "-std=c++20 -Wall -Wextra -Werror", "p.cc", e.program), e.output);
}

TEST(Header, TestMapsetCompilesAndMatchesTheModule) {
  rd::TestDir dir("cgen");
  bms_import::Settings s;
  s.comment_mode = '1';
  auto r = import_text(test_source(), dir.path(), s);
  ASSERT_EQ(r.trail, "");
  bmslist::MapsetLayout layout;
  std::string reason, header, module;
  ASSERT_TRUE(bmslist::lay_out(r.head(), &layout, &reason)) << reason;
  ASSERT_TRUE(build_header(layout, &header, &reason)) << reason;
  ASSERT_TRUE(mstgen::build_module(layout, &module, &reason)) << reason;
  std::ofstream(dir.path() + "/TSTSET.h") << header;
  // Names are padded with blanks to seven characters: TSTSET gets one, BASIC two.
  EXPECT_NE(header.find("#define TSTSET_MAPSET \"TSTSET \"\n"), std::string::npos);
  EXPECT_NE(header.find("#define BASIC_MAP \"BASIC  \"\n"), std::string::npos);
  EXPECT_NE(header.find("  /* group PERSON */\n  /* CUSTOMER-NAME */\n  unsigned char NAMEL[2];\n"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("  unsigned char F1C;\n  unsigned char F1H;\n  unsigned char F1P;\n  unsigned char F1V;\n"),
            std::string::npos);
  EXPECT_NE(header.find("  } ROWS[2];\n"), std::string::npos);
  check_compiles(dir.path(), "TSTSET.h", layout, module);
  // Included twice: the guard holds.
  Expected e = expected_for("TSTSET.h", layout, module);
  // The program already includes the header, so this puts another include before it; without a
  // guard the structs would be defined twice.
  e.program = "#include \"TSTSET.h\"\n" + e.program;
  EXPECT_EQ(compile_and_run(dir.path(), QRV_C_COMPILER, "-std=c11 -Werror", "twice.c", e.program), e.output);
}

TEST(Header, DemosetCompilesAndMatchesItsModule) {
  const std::string maps = std::string(QRV_BUILD_DIR) + "/maps";
  // The module and the header come from the build's output while the layout is imported afresh
  // from the sample source, so the check also fails when the built pair no longer matches that
  // source.
  const std::string module = read_file(maps + "/DEMOSET.MST");
  // expected_for() follows offsets inside the module, so an empty one has to stop the test here.
  ASSERT_FALSE(module.empty());
  ASSERT_FALSE(fs::exists(maps + "/DEMOSET.trl"));
  rd::TestDir dir("cgen");
  auto r = import_text(read_file(std::string(QRV_SOURCE_DIR) + "/samples/demo/DEMOSET.bms"), dir.path());
  ASSERT_EQ(r.trail, "");
  bmslist::MapsetLayout layout;
  std::string reason;
  ASSERT_TRUE(bmslist::lay_out(r.head(), &layout, &reason)) << reason;
  fs::copy_file(maps + "/DEMOSET.h", dir.path() + "/DEMOSET.h");
  check_compiles(dir.path(), "DEMOSET.h", layout, module);
}

struct Refusal {
  const char* name;
  std::string fields;
  std::string line;
};

class HeaderRefusals : public ::testing::TestWithParam<Refusal> {};

// The header is refused with 8; the load module, which needs no header, is still written.
TEST_P(HeaderRefusals, ModuleStillWritten) {
  const Refusal& row = GetParam();
  rd::TestDir dir("cgen");
  fs::create_directories(dir.path() + "/zj/lib");
  std::ofstream(dir.path() + "/S.bms") << stmt("MS", "QRVMSD", "TYPE=MAP") + stmt("M1", "QRVMDI", "SIZE=(24,80)") +
                                              row.fields;
  // Inherited variables are removed so that the outputs land in the current directory, where the
  // checks below look; a set ZJBMSCPY, for one, would send the header elsewhere.
  auto r = testing_region::run_shell("cd " + dir.path() + " && env -u ZJMODP -u ZJLIBP -u ZJBMSMST -u ZJBMSCPY ZJDIR=" +
                                     dir.path() + "/zj " QRV_BUILD_DIR "/bin/qrvpbms S.bms /B");
  EXPECT_EQ(r.exit_code, 8) << r.output;
  // The newlines on both sides demand the whole line, not a part of a longer one.
  EXPECT_NE(r.output.find("\n" + row.line + "\n"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(dir.path() + "/MS.MST"));
  EXPECT_FALSE(fs::exists(dir.path() + "/MS.h"));
}

// In the third row, ABL with OCCURS=2 becomes an array named ABL, and AB adds its length member
// ABL. In the fourth, both AB fields produce the member ABL, which is why the message names ABL
// and not AB.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderRefusals,
    ::testing::ValuesIn(std::vector<Refusal>{
        {"not an identifier", stmt("A-B", "QRVMDF", "POS=(1,1),LENGTH=2"),
         "qrvpcgen: the field name A-B of map M1 is not a C identifier"},
        {"a keyword", stmt("int", "QRVMDF", "POS=(1,1),LENGTH=2"), "qrvpcgen: the field name int of map M1 is not a C identifier"},
        {"members that collide", stmt("ABL", "QRVMDF", "POS=(1,1),LENGTH=2,OCCURS=2") + stmt("AB", "QRVMDF", "POS=(2,1),LENGTH=2"),
         "qrvpcgen: map M1 has two members named ABL"},
        {"one name twice", stmt("AB", "QRVMDF", "POS=(1,1),LENGTH=2") + stmt("AB", "QRVMDF", "POS=(2,1),LENGTH=2"),
         "qrvpcgen: map M1 has two members named ABL"},
    }),
    [](const ::testing::TestParamInfo<Refusal>& info) { return bms_import::testing::row_name(info.param.name); });

// A leading underscore followed by a capital is reserved in C, which rules out _X. Map A defines
// the macro A_MAP, which clashes with the map of that name.
TEST(HeaderNames, MapNamesMustBeIdentifiersAndDistinct) {
  const std::pair<std::string, std::string> cases[] = {
      {stmt("MS", "QRVMSD", "TYPE=MAP") + stmt("1X", "QRVMDI", "SIZE=(1,80)"), "the map name 1X is not a C identifier"},
      {stmt("MS", "QRVMSD", "TYPE=MAP") + stmt("_X", "QRVMDI", "SIZE=(1,80)"), "the map name _X is not a C identifier"},
      {stmt("MS", "QRVMSD", "TYPE=MAP") + stmt("A", "QRVMDI", "SIZE=(1,80)") + stmt("A_MAP", "QRVMDI", "SIZE=(1,80)"),
       "the name A_MAP is given twice in the header"},
      {stmt("M$", "QRVMSD", "TYPE=MAP") + stmt("A", "QRVMDI", "SIZE=(1,80)"), "the mapset name M$ is not a C identifier"},
  };
  for (const auto& [source, reason] : cases) {
    rd::TestDir dir("cgen");
    auto r = import_text(source, dir.path());
    bmslist::MapsetLayout layout;
    std::string why, header;
    // The layout must succeed, so that the refusal is known to come from build_header().
    ASSERT_TRUE(bmslist::lay_out(r.head(), &layout, &why)) << why;
    EXPECT_FALSE(build_header(layout, &header, &why));
    EXPECT_EQ(why, reason);
  }
}

}  // namespace
}  // namespace qrv::cgen
