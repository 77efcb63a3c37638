// The three set-ups on a temporary installation tree, each case in a process of its own.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "outside/qrv0cfg/cfg_file.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/setup.h"

namespace qrv::skel {
namespace {

namespace fs = std::filesystem;

// The marker keeps a variable that is unset apart from one that is empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "<unset>" : v;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/skeleton_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    zj_ = root_ + "/zj";
    fs::create_directories(zj_ + "/files/sys");
    setenv("ZJDIR", zj_.c_str(), 1);
    // Values inherited from the shell running the tests would otherwise change results, such as a
    // ZJSYSFP that startup_setup keeps.
    for (const char* v : {"ZJMODP", "ZJSYSFP", "ZJRDIR", "ZJRFDIR", "ZJRDTP", "ZJLIBP"}) unsetenv(v);
    std::memset(&record_, 0, sizeof record_);
    cfg::put_text(record_.region_name, 8, "");
    cfg::put_text(record_.region_base, 256, "");
    cfg::put_text(record_.rdt_dir, 256, "");
  }
  void TearDown() override {
    (void)chdir("/");
    // The set-ups leave the process inside the tree, hence the move to the root before the tree is
    // deleted.
    fs::remove_all(root_);
  }
  // A library directory holding copies of some of the build's libraries.
  void library_dir(std::initializer_list<const char*> libs) {
    // An empty list still creates the directory, which leaves ZJLIBP naming a place without
    // libraries.
    std::string dir = root_ + "/lib";
    fs::create_directories(dir);
    for (const char* l : libs)
      fs::copy_file(std::string(QRV_BUILD_DIR) + "/lib/" + l, dir + "/" + l);
    setenv("ZJLIBP", dir.c_str(), 1);
  }
  int32_t startup(std::string* out) {
    ::testing::internal::CaptureStdout();
    int32_t rc = startup_setup();
    *out = ::testing::internal::GetCapturedStdout();
    return rc;
  }

  std::string root_, zj_;
  cfg::CfgRecord record_;
};

// Unset, empty, containing a blank and missing on disk: the first two give ENOENT without a chdir,
// the third the fixed status 1, the last the errno of chdir.
TEST_F(SetupTest, UnusableZjdirShowsOneLine) {
  struct Case {
    const char* value;  // nullptr: unset
    int32_t status;
    std::string line;
  };
  std::string missing = "/nonexistent/zj";
  const Case cases[] = {
      {nullptr, 2, "ZJDIR invalid: +000000002 \n"},
      {"", 2, "ZJDIR invalid: +000000002 \n"},
      {"/tmp/a b", 1, "ZJDIR invalid: +000000001 /tmp/a b\n"},
      {missing.c_str(), 2, "ZJDIR invalid: +000000002 /nonexistent/zj\n"},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr)
      unsetenv("ZJDIR");
    else
      setenv("ZJDIR", c.value, 1);
    std::string out;
    EXPECT_EQ(startup(&out), c.status);
    EXPECT_EQ(out, c.line);
    // A refused start must leave no installation path behind, so the region set-up stops at its
    // first check.
    EXPECT_EQ(region_environment_setup(&record_), kSetupZjdirUnusable);
  }
}

TEST_F(SetupTest, SecondLibraryAloneIsEnough) {
  library_dir({"qrv0utl2.so"});
  std::string out;
  EXPECT_EQ(startup(&out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(env("ZJMODP"), zj_ + "/lib");
  EXPECT_EQ(env("ZJSYSFP"), zj_ + "/files/sys");
  EXPECT_EQ(fs::current_path(), fs::path(zj_));
}

TEST_F(SetupTest, NoLibraryLeavesTheVariablesAlone) {
  library_dir({});
  // A preset value shows that the failed start returns before it prepends anything.
  setenv("ZJMODP", "/elsewhere", 1);
  std::string out;
  EXPECT_EQ(startup(&out), kSetupNoForwardingLibrary);
  EXPECT_EQ(env("ZJMODP"), "/elsewhere");
  EXPECT_EQ(env("ZJSYSFP"), "<unset>");
  EXPECT_EQ(exit_code(kSetupNoForwardingLibrary), 11);
}

// startup_setup respects a ZJSYSFP already given, while region_environment_setup overwrites it
// even for the default region.
TEST_F(SetupTest, SystemPathKeptThenReplaced) {
  setenv("ZJSYSFP", "/given", 1);
  setenv("ZJMODP", "/mine", 1);
  std::string out;
  ASSERT_EQ(startup(&out), 0);
  EXPECT_EQ(env("ZJSYSFP"), "/given");
  EXPECT_EQ(env("ZJMODP"), zj_ + "/lib;/mine");
  ASSERT_EQ(region_environment_setup(&record_), 0);
  EXPECT_EQ(env("ZJSYSFP"), zj_ + "/files/sys");
}

TEST_F(SetupTest, DefaultRegionInItsThreeSpellings) {
  std::string out;
  ASSERT_EQ(startup(&out), 0);
  // Blanks, the literal name and binary zeros must all select the installation's own directories.
  const char spellings[3][8] = {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
                                {'Z', 'J', 'V', 'O', 'S', 'K', ' ', ' '},
                                {0, 0, 0, 0, 0, 0, 0, 0}};
  for (const auto& name : spellings) {
    std::memcpy(record_.region_name, name, 8);
    // The previous round filled this field, and region_directory_setup would keep a filled one.
    cfg::put_text(record_.rdt_dir, 256, "");
    ASSERT_EQ(region_environment_setup(&record_), 0);
    EXPECT_EQ(env("ZJRDIR"), zj_);
    EXPECT_EQ(env("ZJRFDIR"), zj_ + "/files/sys");
    EXPECT_EQ(env("ZJSYSFP"), zj_ + "/files/sys");
    ASSERT_EQ(region_directory_setup(&record_), 0);
    EXPECT_EQ(env("ZJRDTP"), zj_ + "/files/sys");
    EXPECT_EQ(cfg::get_text(record_.rdt_dir, 256), zj_ + "/files/sys");
    EXPECT_EQ(fs::current_path(), fs::path(zj_ + "/files/sys"));
  }
}

TEST_F(SetupTest, NamedRegionWithoutItsFilesFallsBack) {
  // R1 has a directory but nothing inside it, so the region is accepted while its files and system
  // paths come from the installation.
  fs::create_directories(zj_ + "/R1");
  std::string out;
  ASSERT_EQ(startup(&out), 0);
  cfg::put_text(record_.region_name, 8, "R1");
  ASSERT_EQ(region_environment_setup(&record_), 0);
  EXPECT_EQ(env("ZJRDIR"), zj_ + "/R1");
  EXPECT_EQ(env("ZJRFDIR"), zj_ + "/files/sys");
  EXPECT_EQ(env("ZJSYSFP"), zj_ + "/files/sys");
  EXPECT_EQ(env("ZJMODP"), zj_ + "/lib");  // no R1/lib
  ASSERT_EQ(region_directory_setup(&record_), 0);
  // The definition list is composed without testing the directories, so R1/files/reg appears
  // although it does not exist.
  EXPECT_EQ(env("ZJRDTP"), zj_ + "/R1/files/reg;" + zj_ + "/files/sys");
}

TEST_F(SetupTest, NamedRegionWithItsOwnDirectories) {
  std::string base = root_ + "/regions";
  // Each of the three directories affects one variable, in this order: ZJRFDIR, ZJSYSFP and
  // ZJMODP.
  fs::create_directories(base + "/R2/files/reg");
  fs::create_directories(base + "/R2/files/sys");
  fs::create_directories(base + "/R2/lib");
  std::string out;
  ASSERT_EQ(startup(&out), 0);
  cfg::put_text(record_.region_name, 8, "R2");
  cfg::put_text(record_.region_base, 256, base);
  cfg::put_text(record_.rdt_dir, 256, "/defs");
  ASSERT_EQ(region_environment_setup(&record_), 0);
  EXPECT_EQ(env("ZJRDIR"), base + "/R2");
  EXPECT_EQ(env("ZJRFDIR"), base + "/R2/files/reg");
  EXPECT_EQ(env("ZJSYSFP"), base + "/R2/files/sys");
  EXPECT_EQ(env("ZJMODP"), base + "/R2/lib;" + zj_ + "/lib");
  ASSERT_EQ(region_directory_setup(&record_), 0);
  EXPECT_EQ(env("ZJRDTP"), "/defs");
  EXPECT_EQ(fs::current_path(), fs::path(base + "/R2/files/reg"));
}

TEST_F(SetupTest, RegionFailures) {
  std::string out;
  ASSERT_EQ(startup(&out), 0);
  cfg::put_text(record_.region_name, 8, "R1");
  cfg::put_text(record_.region_base, 256, root_ + "/nobase");
  EXPECT_EQ(region_environment_setup(&record_), kSetupRegionDir);
  cfg::put_text(record_.region_base, 256, "");
  cfg::put_text(record_.region_name, 8, "AB/CD");
  // The directory really exists, so the refusal can come only from the check of the name.
  fs::create_directories(zj_ + "/AB/CD");
  EXPECT_EQ(region_environment_setup(&record_), kSetupRegionDir);
  // The parent directory could be entered, so here too the name check has to refuse.
  cfg::put_text(record_.region_name, 8, "..");
  EXPECT_EQ(region_environment_setup(&record_), kSetupRegionDir);
  // region_directory_setup reads ZJRFDIR itself, so a missing directory placed there makes it
  // answer 16.
  setenv("ZJRFDIR", (root_ + "/gone").c_str(), 1);
  EXPECT_EQ(region_directory_setup(&record_), kSetupRegionFilesDir);
}

TEST(ExitCode, Table) {
  // 999 in either sign gives 231, its low eight bits (999 - 3 * 256); 256 has to give 1, since its
  // low bits are 0 and would read as success.
  const std::pair<int64_t, int> cases[] = {{0, 0}, {1, 1}, {-1, 1}, {255, 255}, {256, 1},
                                           {257, 1}, {-999, 231}, {999, 231}, {-2147483648LL, 1}};
  for (auto [r, code] : cases) EXPECT_EQ(exit_code(r), code) << r;
}

}  // namespace
}  // namespace qrv::skel
