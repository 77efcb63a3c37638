// qrvpcmnd in a private installation with a recording qrvmsdf: the request each command
// line makes, the region word, the directory variables, refusals and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

using testing_region::file_text;
using testing_region::Installation;
using testing_region::run_shell;
using testing_region::RunResult;

// The line start the recording module writes for a request: 226 characters in brackets, the
// keyword at 0, the name at 10 and blanks elsewhere.
std::string request(const std::string& keyword, const std::string& name) {
  std::string r(226, ' ');
  r.replace(0, keyword.size(), keyword);
  r.replace(10, name.size(), name);
  return "[" + r + "]";
}

class Pcmnd : public ::testing::Test {
 protected:
  // DEVREGION matches the region the requests are expected to show. DEVDIR5 fills the fifth
  // directory field, the one paired with ZJCBLGNT, so that variable must come through unchanged.
  void SetUp() override {
    start_ = inst_.zjdir() + "/start";
    std::filesystem::create_directories(start_);
    std::ofstream(inst_.zjdir() + "/files/sys/devel.cfg") << "DEVREGION = DEV1\nDEVDIR5 = /gen\n";
  }
  // Removes the record of the run before, so called() shows this run alone. The program starts in
  // start_ and the recorder writes to its current directory, so a record found there also shows
  // that the directory was restored.
  RunResult run(const std::string& args, const std::string& env = "") {
    std::filesystem::remove(calls());
    return run_shell("cd '" + start_ + "' && env ZJMODP='" QRV_PCMND_MODS "' ZJCBLGNT=kept " + env +
                     " '" QRV_REGION_TEST_BUILD "/bin/qrvpcmnd' " + args);
  }
  std::string calls() const { return start_ + "/msdf_calls.txt"; }
  // Empty when the module was not called, which is how the refusals are checked.
  std::string called() const { return std::filesystem::exists(calls()) ? file_text(calls()) : ""; }

  Installation inst_{"DEV1"};
  std::string start_;
};

bool has(const RunResult& r, const std::string& s) { return r.output.find(s) != std::string::npos; }

TEST_F(Pcmnd, RequestsOfEachCommandLine) {
  struct Case {
    std::string args;
    std::string keyword, name, progress;
  } cases[] = {{"mapgen mymap", "MAPGEN", "MYMAP", "Assembling Mapset..."},
               {"-M mymap", "MAPGEN", "MYMAP", "Assembling Mapset..."},
               {"-O m1", "BMSGEN", "M1", "Generating BMS macros..."},
               {"-C m1", "BMSCOPY", "M1", "Generating BMS COBOL copybook..."},
               {"BMSIN MyMacro", "BMSIN", "MyMacro", "Importing BMS macros..."},
               {"-I MyMacro", "BMSIN", "MyMacro", "Importing BMS macros..."},
               {"bmsing MyMacro", "BMSING", "MyMacro", "Assembling Mapset..."},
               {"BMSINA MyMacro", "BMSINA", "MyMacro",
                "Importing BMS macros...\nAssembling Mapset...\nGenerating BMS COBOL copybook..."},
               {"/rDEV1 BMSGEN MAP1", "BMSGEN", "MAP1", "Generating BMS macros..."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Two line ends come before the progress text; after it come its own line end and two more,
    // hence three.
    EXPECT_TRUE(has(r, "\n\n" + c.progress + "\n\n\n")) << r.output;
    // ZJCPYSRC has no configured directory and so names the start directory, while ZJCBLGNT keeps
    // the value that run() passed in.
    EXPECT_EQ(called(), request(c.keyword, c.name) + " ZJREGN=DEV1 ZJCPYSRC=" + start_ + " ZJCBLGNT=kept\n");
  }
}

// An unknown keyword is shown at its full field width of ten, blanks included. The quoted empty
// argument makes the keyword blank, so MAPGEN behind it is not taken as the function.
TEST_F(Pcmnd, RefusalsCallNothing) {
  struct Case {
    std::string args;
    int exit_code;
    std::string shown;
  } cases[] = {{"/M mymap", 255, "Unknown command line function: /M        \n"},
               {"'' MAPGEN", 255, "Unknown command line function:           \n"},
               {"MAPGEN", 1, "Error: MAPSET name required.\n"},
               {"BMSIN", 1, "Error: BMS macro name required.\n"},
               {"-H", 8, "BMSINA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_TRUE(has(r, c.shown)) << r.output;
    EXPECT_EQ(called(), "");
  }
}

// An exit status holds eight bits, so the module's -1 is seen as 255 while 8 passes through as it
// is.
TEST_F(Pcmnd, TheModulesResultIsTheExitCode) {
  RunResult r = run("MAPGEN M1", "MSDF_RESULT=8");
  EXPECT_EQ(r.exit_code, 8) << r.output;
  r = run("MAPGEN M1", "MSDF_RESULT=-1");
  EXPECT_EQ(r.exit_code, 255) << r.output;
}

}  // namespace
}  // namespace qrv
