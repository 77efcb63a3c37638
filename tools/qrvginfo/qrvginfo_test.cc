// qrvginfo in a private installation: its listings against golden text from fixture
// configuration files, which switch decides, its parameter errors and the file test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

using testing_region::Installation;
using testing_region::run_program;
using testing_region::RunResult;

// Writes configuration files and environment variables with known values, runs qrvginfo as a
// program and compares its output with golden text. The fixture restores the files for each test;
// single tests then replace one of them to provoke an error. This text has 11 lines, a count that
// the validation test relies on.
const char* kGlobal =
    "TRANPATH = /opt/tran one\n"
    "MAPPATH = /opt/maps\n"
    "FILEPATH = /opt/files\n"
    "LOGDIR = /var/log/qrv\n"
    "MSGQKEY = 1234\n"
    "DAEMONPID = 42\n"
    "CONSOLEREDIR = 0\n"
    "USERGID = 100\n"
    "DEVGID = 101\n"
    "ADMINGID = 102\n"
    "OPERGID = 4294967295\n";

// The three paths differ from the global ones, so a listing shows which file a value came from.
const char* kRegion =
    "TRANPATH = /r1/tran\n"
    "MAPPATH = /r1/maps\n"
    "FILEPATH = /r1/files\n"
    "SIT = SITR1\n"
    "SHMKEY = 77\n";

// The first path ends at the blank in "/opt/tran one". The last number is the largest 32-bit value
// and fills all ten digits.
const char* kGlobalListing =
    "Global configuration details:\n"
    "---------------------------------------\n"
    "Transaction path(s)\n/opt/tran\n"
    "Map path(s)\n/opt/maps\n"
    "File path(s)\n/opt/files\n"
    "Log directory\n/var/log/qrv\n"
    "Message queue key\n0000001234\n"
    "Console Daemon Process ID\n0000000042\n"
    "Console message redirection setting\nDisplayed on console\n"
    "User group ID\n0000000100\n"
    "Developer Group ID\n0000000101\n"
    "Administrator Group ID\n0000000102\n"
    "Operator Group ID\n4294967295\n";

// The blanks before some line ends belong to the output: SITR1 is padded to 8 characters, and the
// three path labels end in a blank.
const char* kRegionListing =
    "Region configuration details:\n"
    "---------------------------------------\n"
    "System initialisation table (SIT)\nSITR1   \n"
    "Shared memory/Semaphore key\n0000000077\n"
    "Region Transaction Path(s) \n/r1/tran\n"
    "Region Map Path(s) \n/r1/maps\n"
    "Region File Path(s) \n/r1/files\n";

// Each test gets a fresh object, hence an installation of its own with region R1.
class Ginfo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(inst_.zjdir() + "/files/sys/global.cfg") << kGlobal;
    std::ofstream(inst_.region_dir() + "/region.cfg") << kRegion;
    ::setenv("ZJTRANP", "/env/tran", 1);
    ::setenv("ZJFILEP", "/env/files more", 1);
    ::setenv("ZJMAPP", "/env/maps", 1);
  }
  // The variables belong to the test process and would otherwise last into later tests.
  void TearDown() override {
    for (const char* v : {"ZJTRANP", "ZJFILEP", "ZJMAPP"}) ::unsetenv(v);
  }
  RunResult run(const std::vector<std::string>& words) { return run_program("qrvginfo", words); }

  // Built at run time because the installation's directories are known only then. ZJFILEP is set
  // to "/env/files more" and listed up to the blank; ZJRDTP joins two directories with a
  // semicolon.
  std::string environment_listing() const {
    const std::string zj = inst_.zjdir(), r1 = inst_.region_dir();
    return "Environment variable settings:\n---------------------------------------\n"
           "ZJREGN\nR1\nZJDIR\n" + zj + "\nZJMODP\n" + zj + "/lib\nZJTRANP\n/env/tran\n"
           "ZJFILEP\n/env/files\nZJMAPP\n/env/maps\nZJRDTP\n" + r1 + "/files/reg;" + zj +
           "/files/sys\nZJRFDIR\n" + r1 + "/files/reg\nZJSYSFP\n" + r1 + "/files/sys\n";
  }

  Installation inst_{"R1"};
};

TEST_F(Ginfo, Listings) {
  RunResult r = run({"/g"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, kGlobalListing);
  r = run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, kRegionListing);
  r = run({"/e"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, environment_listing());
  r = run({"/a"});
  EXPECT_EQ(r.exit_code, 0);
  // The global fields of the record are the region's where the region file sets them.
  std::string global = kGlobalListing;
  // Each path occurs once in the global text, so replacing the first match is enough.
  for (auto [from, to] : {std::pair{"/opt/tran", "/r1/tran"}, {"/opt/maps", "/r1/maps"}, {"/opt/files", "/r1/files"}})
    global.replace(global.find(from), std::string(from).size(), to);
  EXPECT_EQ(r.output, global + kRegionListing + environment_listing());
}

// Each region has its own SIT name, which shows whose file was read. "/rR2" before "/g" still
// gives the global listing, and "/R" with no name reads the default region's file.
TEST_F(Ginfo, TheLastSwitchDecides) {
  std::filesystem::create_directories(inst_.zjdir() + "/R2");
  std::ofstream(inst_.zjdir() + "/R2/region.cfg") << "SIT = SITR2\n";
  std::ofstream(inst_.zjdir() + "/region.cfg") << "SIT = DEFSIT\n";
  struct Case {
    std::vector<std::string> words;
    std::string first_line, sit;
  } cases[] = {
      {{"/g", "/rR2"}, "Region configuration details:", "SITR2   "},
      {{"/rR2", "/g"}, "Global configuration details:", ""},
      {{"/R"}, "Region configuration details:", "DEFSIT  "},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.words);
    std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.first_line) << label << r.output;
    // The global listing has no SIT line, so its case leaves the name empty.
    if (!c.sit.empty()) {
      EXPECT_NE(r.output.find("System initialisation table (SIT)\n" + c.sit + "\n"), std::string::npos) << label;
    }
  }
  // The name keeps its case: r2x is not R2.
  RunResult r = run({"/e", "-Rr2x"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("Error: no region name\n"), std::string::npos) << r.output;
}

// "/gx" is no "/g" with something added: a switch without a value must match as a whole word.
TEST_F(Ginfo, ParameterErrorsAndUsage) {
  for (const char* word : {"/gx", "/", "x"}) {
    RunResult r = run({word});
    EXPECT_EQ(r.exit_code, 8) << word;
    std::string shown = word;
    // The message pads the word with blanks to 18 characters, so "/x" would be followed by 16.
    shown.resize(18, ' ');
    EXPECT_EQ(r.output, "ZJ command parameter error: " + shown + "\n") << word;
  }
  RunResult r = run({"/h", "/g"});
  EXPECT_EQ(r.exit_code, 8);
  // rfind from position 0 matches only at the start, so the usage text must come first.
  EXPECT_EQ(r.output.rfind("ZJ configuration test utility.\n", 0), 0u);
  EXPECT_EQ(r.output.find("Global configuration details"), std::string::npos);
  EXPECT_NE(r.output.find("      /t               test\n"), std::string::npos);
}

TEST_F(Ginfo, TestValidatesBothFiles) {
  RunResult r = run({"/t"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "Global/Region configuration files validated.\n");

  // A bad line 12 in the global file: the region file is not read.
  std::ofstream(inst_.zjdir() + "/files/sys/global.cfg") << kGlobal << "BOGUS = 1\n";
  // This file is bad as well, so an output with the global error alone proves that validation
  // stopped there.
  std::ofstream(inst_.region_dir() + "/region.cfg") << "SIT = A B C\n";
  r = run({"/t"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.output, "Error validating global configuration file.\nError in line: 00012\n");

  std::ofstream(inst_.zjdir() + "/files/sys/global.cfg") << kGlobal;
  r = run({"/t"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.output, "Error validating region configuration file.\nError in line: 00001\n");

  // The printer's spooler command is a text of the region file, blanks and all.
  std::ofstream(inst_.region_dir() + "/region.cfg") << kRegion << "PRINTCOMMAND = lp -d office\n";
  r = run({"/t"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The APPC command module's choice is a name of the region file.
  std::ofstream(inst_.region_dir() + "/region.cfg") << kRegion << "APPCMODULE = QRVEQKN2\n";
  r = run({"/t"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The same key with a blank inside the name is refused, unlike the print command, whose text may
  // hold blanks.
  std::ofstream(inst_.region_dir() + "/region.cfg") << kRegion << "APPCMODULE = QRV EQKN2\n";
  r = run({"/t"});
  EXPECT_NE(r.exit_code, 0) << r.output;
}

// The region switch accepts any name; the failure comes when the region's configuration is
// fetched, so no listing may follow.
TEST_F(Ginfo, ARegionWithoutADirectory) {
  RunResult r = run({"/rNOSUCH"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("Error: no region name\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Region configuration details"), std::string::npos);
}

}  // namespace
}  // namespace qrv
