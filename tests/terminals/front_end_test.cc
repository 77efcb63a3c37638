// The terminal front end as a real process on an in-memory screen: its refusals before and
// at initialisation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/region/installation.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
};

// Runs the driver with a window of rows x columns; its standard output.
Outcome drive(int rows, int columns, const std::string& parameter) {
  std::string cmd = std::string(QRV_BUILD_DIR) + "/test/fe_driver " + std::to_string(rows) + " " +
                    std::to_string(columns) + " " + parameter + " 2>&1";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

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

struct Refusal {
  const char* what;
  int rows, columns;
  std::string parameter;
  int code;
  std::string line;
};

TEST_F(FrontEnd, InitialisationRefusalsShowTheTwoLinesAndTheCode) {
  const Refusal cases[] = {
      {"bad switch", 25, 80, "/rDEMO /x", 101, "ZJSI2101E Error processing 3270 terminal command line"},
      {"name with a slash", 25, 80, "/r../x", 101, "ZJSI2101E Error processing 3270 terminal command line"},
      {"unsupported size", 30, 100, "/rDEMO /s25x80", 102, "ZJSI2102E Error, unsupported 3270 screen size"},
      {"small window", 20, 80, "/rDEMO", 102, "ZJSI2102E Error, unsupported 3270 screen size"},
      {"region not running", 25, 80, "/rDEMO", 107, "ZJSI2108E Target region not found"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = drive(c.rows, c.columns, c.parameter);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.out.find(std::string(kFailed) + c.line + "\n"), std::string::npos) << r.out;
  }
  Outcome bad = drive(25, 80, "/rDEMO /x");
  EXPECT_NE(bad.out.find("ZJ command parameter error: /x"), std::string::npos) << bad.out;
}

TEST_F(FrontEnd, ALibraryDirectoryWithoutTheConfigurationModuleGives106) {
  const std::string lib = inst_.zjdir() + "/partlib";
  fs::create_directories(lib);
  for (const char* m : {"qrvtinit.so", "qrv0msg.so"}) {
    fs::copy_file(std::string(QRV_BUILD_DIR) + "/lib/" + m, lib + "/" + m);
  }
  ::setenv("ZJLIBP", lib.c_str(), 1);
  Outcome r = drive(25, 80, "/rDEMO");
  EXPECT_EQ(r.code, 106);
  EXPECT_NE(r.out.find("ZJSI2109E Can not find qrv0cfg"), std::string::npos) << r.out;
}

TEST_F(FrontEnd, AnUnusableZjdirIsRefusedBeforeAnything) {
  const std::string zj = inst_.zjdir();
  ::unsetenv("ZJDIR");
  Outcome unset = drive(25, 80, "/rDEMO");
  EXPECT_NE(unset.code, 0);
  EXPECT_NE(unset.out.find("ZJDIR invalid: "), std::string::npos) << unset.out;
  ::setenv("ZJDIR", (zj + " x").c_str(), 1);
  Outcome blank = drive(25, 80, "/rDEMO");
  EXPECT_NE(blank.code, 0);
  EXPECT_NE(blank.out.find("ZJDIR invalid: "), std::string::npos) << blank.out;
  EXPECT_EQ(blank.out.find("ZJSI2105I"), std::string::npos);
  ::setenv("ZJDIR", zj.c_str(), 1);
}

}  // namespace
}  // namespace qrv
