// qrvpbms as a user runs it: one table of command lines with the console lines, the files
// and the exit code each gives. ZJDIR is a temporary installation with lib/, the outputs go
// to the directories ZJBMSMST and ZJBMSCPY name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "resource/rdfile/test_dir.h"
#include "tests/region/run_program.h"
#include "tools/qrvpbms/testing/import_helpers.h"

namespace qrv::bms_import {
namespace {

using testing::stmt;
namespace fs = std::filesystem;

// The label MS names the outputs, MS.MST and MS.h, that the rows look for.
const std::string kGood = stmt("MS", "QRVMSD", "TYPE=MAP") + stmt("M1", "QRVMDI", "SIZE=(24,80)") +
                          stmt("F1", "QRVMDF", "POS=(1,2),LENGTH=5,ATTRB=UNPROT");
// COLOR=PURPLE is the error. The rest can still be imported, so /B writes the trail and both
// outputs.
const std::string kBad = stmt("MS", "QRVMSD", "TYPE=MAP") + stmt("M1", "QRVMDI", "SIZE=(24,80),COLOR=PURPLE") +
                         stmt("F1", "QRVMDF", "POS=(1,2),LENGTH=5");

// The file names in present and absent are relative to the test directory, with mst/ and cpy/ for
// the two output directories.
struct Row {
  const char* name;
  std::string args;
  std::string output;  // the whole console output
  int exit_code;
  std::vector<std::string> present;  // files that must exist afterwards
  std::vector<std::string> absent;
  bool unset_zjdir = false;
};

// Taken from usage_lines itself, so the rows cannot notice a lost line; UsageHasSeventeenLines
// checks the count separately.
std::string usage() {
  std::string s;
  for (const std::string& l : usage_lines()) s += l + "\n";
  return s;
}

const std::string kStarted = "BMS macro import started.\n";
// Built from kStarted when the program starts, so it has to stay below it in this file.
const std::string kBoth = kStarted + "\nGenerating symbolic map copybook.\n\nGenerating BMS load module.\n";

std::vector<Row> rows() {
  return {
      {"long and lower-case options", "GOOD.bms /IGNORE /b /S1X /CX",
       "Invalid command line directive:/CX \n" + kBoth, 0, {"mst/MS.MST", "cpy/MS.h"}, {"GOOD.trl"}},
      {"a word without a switch character", "GOOD.bms M /M",
       "Invalid command line directive:M   \n" + kStarted + "\nGenerating BMS load module.\n", 0,
       {"mst/MS.MST"}, {"cpy/MS.h"}},
      {"-h given later shows the usage", "GOOD.bms /B -h", usage(), 8, {}, {"mst/MS.MST"}},
      {"-H first shows the usage", "-H", usage(), 8, {}, {}},
      {"an option first is the file name", "/B GOOD.bms",
       "Invalid command line directive:GOOD\nNothing to do.\n", 0, {}, {}},
      {"a file name alone", "GOOD.bms", "Nothing to do.\n", 0, {}, {"mst/MS.MST"}},
      {"a missing file alone shows no open error", "MISSING.bms", "Nothing to do.\n", 0, {}, {}},
      {"a missing file", "MISSING.bms /B", kStarted + "Error opening file MISSING.bms\nFile not found\n", 8,
       {}, {"MISSING.trl"}},
      {"a directory as the macro file", "adir /M", kStarted + "Error opening file adir\nStatus = 37\n", 8, {}, {}},
      {"a file without QRVMSD", "NOSET.bms /B", kStarted, 0, {}, {"mst/MS.MST"}},
      {"/T alone writes no file", "GOOD.bms /T", kStarted, 0, {}, {"mst/MS.MST", "cpy/MS.h", "GOOD.trl"}},
      {"/T with errors writes the trail", "BAD.bms /T", kStarted + "\nError trail file created (.trl)\n", 0,
       {"BAD.trl"}, {"mst/MS.MST"}},
      {"errors with /B write both files and the trail", "BAD.bms /B",
       kBoth + "\nError trail file created (.trl)\n", 0, {"mst/MS.MST", "cpy/MS.h", "BAD.trl"}, {}},
      {"verbose", "GOOD.bms /M /V",
       kStarted + "Processing MAPSET  MS     \nProcessing MAP     M1     \n\nGenerating BMS load module.\n"
                  "Load module generation complete.\n",
       0, {"mst/MS.MST"}, {}},
      {"an unset ZJDIR", "GOOD.bms /B", "ZJDIR invalid: +000000002 \n", 2, {}, {"mst/MS.MST"}, true},
  };
}

// The TEST_F tests below share this fixture but have no row, so neither they nor SetUp may call
// GetParam.
class Driver : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/zj/lib");
    fs::create_directories(dir_ + "/mst");
    fs::create_directories(dir_ + "/cpy");
    // A directory that one row names as its macro file, to get an open status other than "not
    // found".
    fs::create_directories(dir_ + "/adir");
    std::ofstream(dir_ + "/GOOD.bms") << kGood;
    std::ofstream(dir_ + "/BAD.bms") << kBad;
    // A comment and a PRINT statement but no QRVMSD, so the import finds no mapset.
    std::ofstream(dir_ + "/NOSET.bms") << "* only a comment\n" << stmt("", "PRINT", "NOGEN");
  }
  testing_region::RunResult run(const std::string& args, bool unset_zjdir = false) {
    // ZJMODP and ZJLIBP are removed so that the caller's own settings cannot change the result.
    // Each piece ends in a blank because the pieces are simply joined into one shell line.
    std::string env = "env -u ZJMODP -u ZJLIBP ";
    env += unset_zjdir ? "-u ZJDIR " : "ZJDIR=" + dir_ + "/zj ";
    env += "ZJBMSMST=" + dir_ + "/mst ZJBMSCPY=" + dir_ + "/cpy ";
    // Running inside the test directory lets the rows use bare file names, and the trail is looked
    // for there as well.
    return testing_region::run_shell("cd " + dir_ + " && " + env + QRV_BUILD_DIR "/bin/qrvpbms " + args);
  }
  rd::TestDir tmp_{"qrvpbms"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
};

TEST_P(Driver, CommandLine) {
  const Row& row = GetParam();
  auto r = run(row.args, row.unset_zjdir);
  // The whole console output is compared, so one extra or missing line fails the row.
  EXPECT_EQ(r.output, row.output);
  EXPECT_EQ(r.exit_code, row.exit_code);
  for (const std::string& f : row.present) EXPECT_TRUE(fs::exists(dir_ + "/" + f)) << f;
  for (const std::string& f : row.absent) EXPECT_FALSE(fs::exists(dir_ + "/" + f)) << f;
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one
// different, so two rows must still differ once row_name has converted their texts.
INSTANTIATE_TEST_SUITE_P(Rows, Driver, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return testing::row_name(info.param.name); });

TEST_F(Driver, UsageHasSeventeenLines) {
  auto r = run("-H");
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 17);
  // The first usage line is 39 characters long, and the line end makes 40.
  EXPECT_EQ(r.output.substr(0, 40), "Usage: qrvpbms <filename.ext> <options>\n");
}

// Unset or blank output variables mean the user's directory.
TEST_F(Driver, OutputsGoToTheUsersDirectoryByDefault) {
  // A directory of its own, apart from the mst and cpy that SetUp makes, so the outputs can only
  // be here by default. One run covers both cases: ZJBMSMST is unset and ZJBMSCPY is a single
  // blank.
  fs::create_directories(dir_ + "/work");
  std::ofstream(dir_ + "/work/GOOD.bms") << kGood;
  auto r = testing_region::run_shell("cd " + dir_ + "/work && env -u ZJMODP -u ZJLIBP -u ZJBMSMST ZJBMSCPY=' ' ZJDIR=" +
                                     dir_ + "/zj " QRV_BUILD_DIR "/bin/qrvpbms GOOD.bms /B");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(dir_ + "/work/MS.MST"));
  EXPECT_TRUE(fs::exists(dir_ + "/work/MS.h"));
}

}  // namespace
}  // namespace qrv::bms_import
