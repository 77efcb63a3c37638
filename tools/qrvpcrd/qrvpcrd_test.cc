// qrvpcrd as a program in a private installation: which files each command line creates
// and where, what it says, its exit code, and qrvpcini's one call after a new qrvdrdat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/regionbuild/test_support.h"
#include "global/calls/rd_client.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing_region::Installation;
using testing_region::run_program;
using testing_region::RunResult;

// Runs the program against several region directories of one installation, with a recording
// qrvpcini in place of the real one. The log and the module path reach the program through the
// environment.
class Pcrd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A region named by /r needs its files directory in place to receive the new file. ABCDEFGH is
    // what remains of a longer name after the cut to eight letters.
    for (const char* region : {"REGION1X", "region", "ABCDEFGH"})
      fs::create_directories(inst_.zjdir() + "/" + region + "/files/reg");
    log_ = inst_.zjdir() + "/pcini.log";
    ::setenv("QRVPCINI_LOG", log_.c_str(), 1);
    ::setenv("ZJMODP", (std::string(QRV_BUILD_DIR) + "/test/pcinimods").c_str(), 1);
  }
  // The variables belong to the whole test process and would otherwise reach the tests that run
  // later.
  void TearDown() override {
    ::unsetenv("QRVPCINI_LOG");
    ::unsetenv("ZJMODP");
  }

  RunResult run(const std::vector<std::string>& words) { return run_program("qrvpcrd", words); }
  // The recorder appends one line for each call, so the line ends are the number of calls.
  int pcini_calls() {
    std::string text = read_file(log_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // The directory a definition file is expected in: files/sys of the installation for an empty
  // region name, else files/reg below the region.
  std::string files(const std::string& region) const {
    return region.empty() ? inst_.zjdir() + "/files/sys" : inst_.zjdir() + "/" + region + "/files/reg";
  }
  static bool exists(const std::string& p) { return fs::exists(p); }

  Installation inst_{"R1"};
  std::string log_;
};

struct Case {
  std::vector<std::string> words;
  std::string where;  // region whose files directory gets the files ("" the default region's)
  bool rd, cv;
  // pcini is the number of qrvpcini calls expected, 1 where a new qrvdrdat is made and 0 for a
  // conversion table alone.
  int exit_code, pcini;
  std::string says;
};

TEST_F(Pcrd, CommandLines) {
  // The rows with /c before /CREATEX show that the words are all checked before anything is
  // created. The /r rows show that a name keeps its case, that a bare /R means the installation's
  // own directory and that ABCDEFGHIJK is cut to eight letters.
  const Case cases[] = {
      {{"/cc"}, "R1", false, true, 0, 0, "Conversion Table file created successfully"},
      {{"-createb"}, "R1", true, true, 0, 1, "Resource file created successfully"},
      {{"/C", "/C"}, "R1", true, false, 0, 1, "Resource file created successfully"},
      {{"/CREATEX"}, "R1", false, false, 8, 0, "Unknown directive\n/CREATEX\n"},
      {{"/c", "/CREATEX"}, "R1", false, false, 8, 0, "Unknown directive\n/CREATEX\n"},
      {{"/rREGION1X", "/c"}, "REGION1X", true, false, 0, 1, "REGION1X/files/reg/qrvdrdat\n"},
      {{"/rregion", "/c"}, "region", true, false, 0, 1, "region/files/reg/qrvdrdat\n"},
      {{"/R", "/c"}, "", true, false, 0, 1, "files/sys/qrvdrdat\n"},
      {{"/rABCDEFGHIJK", "/c"}, "ABCDEFGH", true, false, 0, 1, "ABCDEFGH/files/reg/qrvdrdat\n"},
      {{}, "R1", false, false, 0, 0, ""},
      {{"-H"}, "R1", false, false, 8, 0, "/cb, /createb"},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.words);
    // Clears every directory a row can write to. A file left by the row before would give the
    // exists message instead of a creation, and could hide a file made in the wrong place.
    for (const std::string& region : {std::string("R1"), std::string(""), std::string("REGION1X"),
                                      std::string("region"), std::string("ABCDEFGH")}) {
      fs::remove(files(region) + "/qrvdrdat");
      fs::remove(files(region) + "/qrvdrcnv");
    }
    fs::remove(log_);
    RunResult r = run(c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << label << r.output;
    EXPECT_EQ(exists(files(c.where) + "/qrvdrdat"), c.rd) << label << r.output;
    EXPECT_EQ(exists(files(c.where) + "/qrvdrcnv"), c.cv) << label << r.output;
    EXPECT_EQ(pcini_calls(), c.pcini) << label;
    // Repeating /C sets the same flag again, so the message may appear once but not twice.
    if (c.words.size() == 2 && c.words[0] == "/C") {
      size_t first = r.output.find("created successfully");
      EXPECT_EQ(r.output.find("created successfully", first + 1), std::string::npos) << r.output;
    }
  }
  // A file it made is a definition file.
  ASSERT_EQ(run({"/c"}).exit_code, 0);
  ::setenv("ZJRDTP", files("R1").c_str(), 1);
  // Opens the new file through the access client inside the test process, which finds it by the
  // ZJRDTP set just above.
  rd::RdClient rd;
  EXPECT_EQ(rd.call(rd::kOpenRead), rd::kDone) << rd.load_error();
  rd.finish();
  ::unsetenv("ZJRDTP");
}

// The second run must name the file, say that it exists and still exit with 0. The call count
// stays at 1, from the first run, because qrvpcini follows a creation only.
TEST_F(Pcrd, AFileInTheFirstDirectoryIsLeftAsItIs) {
  ASSERT_EQ(run({"/c"}).exit_code, 0);
  const std::string path = files("R1") + "/qrvdrdat";
  std::string before = read_file(path);
  RunResult r = run({"/c"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, path + "\nResource file exists\n");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(pcini_calls(), 1);
}

// The open succeeds on the later directory's file, but that is not the file at the target path, so
// the program still creates one. Two files were made in the two runs, hence two qrvpcini calls.
TEST_F(Pcrd, AFileOnlyInALaterDirectoryGetsOneInTheFirst) {
  ASSERT_EQ(run({"/R", "/c"}).exit_code, 0);  // the installation's, second in R1's ZJRDTP
  RunResult r = run({"/c"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(exists(files("R1") + "/qrvdrdat")) << r.output;
  EXPECT_NE(r.output.find("Resource file created successfully"), std::string::npos);
  EXPECT_EQ(pcini_calls(), 2);
}

TEST_F(Pcrd, ACreateThatFailsGoesOnAndEnds12) {
  // A directory under the file's name makes the creation fail.
  fs::create_directories(files("R1") + "/qrvdrdat");
  RunResult r = run({"/CB"});
  EXPECT_EQ(r.exit_code, 12) << r.output;
  EXPECT_NE(r.output.find("File error - result =  9 status = "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Error creating resource file\n"), std::string::npos) << r.output;
  // The failure of the first file does not stop the second. It sets exit code 12, which the later
  // success leaves in place, and skips qrvpcini.
  EXPECT_NE(r.output.find("Conversion Table file created successfully"), std::string::npos) << r.output;
  EXPECT_TRUE(exists(files("R1") + "/qrvdrcnv"));
  EXPECT_EQ(pcini_calls(), 0);
}

}  // namespace
}  // namespace qrv
