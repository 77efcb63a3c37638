// The terminal front end as a real process on an in-memory screen: its refusals before and
// at initialisation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

using testing_region::RunResult;

// Runs the driver with a window of rows x columns and the parameter's words.
RunResult drive(int rows, int columns, const std::string& parameter) {
  std::vector<std::string> args = {std::to_string(rows), std::to_string(columns)};
  std::istringstream words(parameter);
  // Splits at white space, one argument per word; the driver joins them again with single blanks,
  // so "/rDEMO /x" arrives unchanged but a run of blanks would not.
  for (std::string w; words >> w;) args.push_back(w);
  return testing_region::run_program(std::string(QRV_BUILD_DIR) + "/test/fe_driver", args);
}

// Prepares an installation with a configuration but starts no region, which the "region not
// running" case relies on.
class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inst_.zjdir() + "/lib");
    ASSERT_TRUE(inst_.create_config());
    ::setenv("ZJMSGF", (std::string(QRV_BUILD_DIR) + "/share/qrvmsg.txt").c_str(), 1);
  }
  testing_region::Installation inst_{"DEMO"};
};

constexpr const char* kFailed = "ZJSI2100E Error initializing 3270 terminal emulator\n";

// One refused start: the window size and parameter given to the driver, the exit code expected and
// the message line that must follow kFailed, without its newline.
struct Refusal {
  const char* what;
  int rows, columns;
  std::string parameter;
  int code;
  std::string line;
};

TEST_F(FrontEnd, InitialisationRefusalsShowTheTwoLinesAndTheCode) {
  // Both size cases end with 102: a 30x100 window has room for 25x80, yet /s25x80 is refused,
  // while the 20-row window fails without any /s.
  const Refusal cases[] = {
      {"bad switch", 25, 80, "/rDEMO /x", 101, "ZJSI2101E Error processing 3270 terminal command line"},
      {"name with a slash", 25, 80, "/r../x", 101, "ZJSI2101E Error processing 3270 terminal command line"},
      {"unsupported size", 30, 100, "/rDEMO /s25x80", 102, "ZJSI2102E Error, unsupported 3270 screen size"},
      {"small window", 20, 80, "/rDEMO", 102, "ZJSI2102E Error, unsupported 3270 screen size"},
      {"region not running", 25, 80, "/rDEMO", 107, "ZJSI2108E Target region not found"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = drive(c.rows, c.columns, c.parameter);
    EXPECT_EQ(r.exit_code, c.code);
    // Searching for both lines as one string proves that they are adjacent and in this order, and
    // that the second ends where expected.
    EXPECT_NE(r.output.find(std::string(kFailed) + c.line + "\n"), std::string::npos) << r.output;
  }
  // A bad switch also gets a line naming the offending word, which the table has no column for.
  RunResult bad = drive(25, 80, "/rDEMO /x");
  EXPECT_NE(bad.output.find("ZJ command parameter error: /x"), std::string::npos) << bad.output;
}

TEST_F(FrontEnd, ALibraryDirectoryWithoutTheConfigurationModuleGives106) {
  const std::string lib = inst_.zjdir() + "/partlib";
  fs::create_directories(lib);
  // Only these two modules are copied, so qrv0cfg is the one the front end misses, and the message
  // must name it.
  for (const char* m : {"qrvtinit.so", "qrv0msg.so"}) {
    fs::copy_file(std::string(QRV_BUILD_DIR) + "/lib/" + m, lib + "/" + m);
  }
  ::setenv("ZJLIBP", lib.c_str(), 1);
  RunResult r = drive(25, 80, "/rDEMO");
  EXPECT_EQ(r.exit_code, 106);
  EXPECT_NE(r.output.find("ZJSI2109E Can not find qrv0cfg"), std::string::npos) << r.output;
}

TEST_F(FrontEnd, AnUnusableZjdirIsRefusedBeforeAnything) {
  // Kept because the test unsets and then spoils ZJDIR, and the last step puts this value back.
  const std::string zj = inst_.zjdir();
  ::unsetenv("ZJDIR");
  RunResult unset = drive(25, 80, "/rDEMO");
  // Only a nonzero code is required here; the text identifies the refusal.
  EXPECT_NE(unset.exit_code, 0);
  EXPECT_NE(unset.output.find("ZJDIR invalid: "), std::string::npos) << unset.output;
  ::setenv("ZJDIR", (zj + " x").c_str(), 1);
  RunResult blank = drive(25, 80, "/rDEMO");
  EXPECT_NE(blank.exit_code, 0);
  EXPECT_NE(blank.output.find("ZJDIR invalid: "), std::string::npos) << blank.output;
  // The refusal must come before message ZJSI2105I is written.
  EXPECT_EQ(blank.output.find("ZJSI2105I"), std::string::npos);
  ::setenv("ZJDIR", zj.c_str(), 1);
}

}  // namespace
}  // namespace qrv
