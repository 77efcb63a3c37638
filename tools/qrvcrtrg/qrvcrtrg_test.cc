// qrvcrtrg in a private installation: the tree it makes (modes whatever the umask, groups by
// owner class and variant), its name checks and messages, and a run that cannot finish
// leaving nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing_region::Installation;
using testing_region::run_program;
using testing_region::run_shell;
using testing_region::RunResult;

// The directories a finished region must have, relative to it. Row 0 is the region directory
// itself, which belongs to a different owner class, so the group test starts its loop at 1.
const char* const kRows[] = {"", "/files", "/files/reg", "/files/usr", "/tran", "/tran/usr", "/map", "/map/usr"};

class Crtrg : public ::testing::Test {
 protected:
  void SetUp() override { global(""); }
  void TearDown() override { ::unsetenv("ZJMSGF"); }

  // Rewrites global.cfg from scratch, so a second call in a test replaces the settings of the
  // first instead of adding to them.
  void global(const std::string& extra) {
    std::ofstream(inst_.zjdir() + "/files/sys/global.cfg") << "LOGDIR = " << inst_.zjdir() << "\n" << extra;
  }
  RunResult run(const std::vector<std::string>& words) { return run_program("qrvcrtrg", words); }
  std::string dir(const std::string& name) const { return inst_.zjdir() + "/" + name; }
  // A path that cannot be read gives an all-zero structure, so S_ISDIR is false and a missing
  // directory fails the check.
  static struct stat info(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }

  Installation inst_{"R1"};
  // The comma expression sets ZJMSGF while the fixture is being constructed, before SetUp, so the
  // programs the test starts inherit the message file's path. TearDown removes it again.
  bool set_msgf_ = (::setenv("ZJMSGF", (std::string(QRV_BUILD_DIR) + "/share/qrvmsg.txt").c_str(), 1), true);
};

TEST_F(Crtrg, TheTreeIs0770WhateverTheUmask) {
  for (const char* mask : {"022", "077"}) {
    // The tree left by the previous mask has to go, or the second run would stop because the
    // region already exists.
    fs::remove_all(dir("NEWREG"));
    // The mask is set in the shell that becomes the tool, so the test process keeps its own. With
    // 077, mkdir alone would leave 0700; the tool's chmod is what restores 0770.
    RunResult r = run_shell(std::string("umask ") + mask + "; exec '" + QRV_BUILD_DIR + "/bin/qrvcrtrg' NEWREG");
    EXPECT_EQ(r.exit_code, 0) << mask << r.output;
    EXPECT_NE(r.output.find("AM0001I Region NEWREG created"), std::string::npos) << r.output;
    for (const char* row : kRows) {
      struct stat st = info(dir("NEWREG") + row);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << mask << row;
      // The mask 07777 also covers the set-user, set-group and sticky bits, so none of them may be
      // on.
      EXPECT_EQ(st.st_mode & 07777, 0770u) << mask << row;
    }
  }
}

// A group the user may give a directory: any for root, else one of the user's own.
gid_t spare_group(int which) {
  if (::geteuid() == 0) return static_cast<gid_t>(4242 + which);
  gid_t groups[64];
  // A failed call returns -1, the loop does not run and the result is 0, which makes the caller
  // skip the test. Group 0 is passed over because the tool reads a zero group as "leave the
  // ownership alone".
  int n = ::getgroups(64, groups);
  int seen = 0;
  for (int i = 0; i < n; ++i)
    if (groups[i] != 0 && seen++ == which) return groups[i];
  return 0;
}

TEST_F(Crtrg, GroupsByOwnerClassAndVariant) {
  gid_t admin = spare_group(0), dev = spare_group(1);
  if (admin == 0 || dev == 0) GTEST_SKIP() << "the user has not two groups to give";
  global("ADMINGID = " + std::to_string(admin) + "\nDEVGID = " + std::to_string(dev) + "\n");
  // The last of /d and /p decides the variant, so "/d /p" expects the administrator group and "/p
  // /d" the developer group.
  struct Case {
    std::vector<std::string> words;
    std::string name;
    gid_t rows;
  } cases[] = {{{"PROD"}, "PROD", admin}, {{"/d", "/p", "PROD2"}, "PROD2", admin}, {{"/p", "/d", "DEV1"}, "DEV1", dev}};
  for (const Case& c : cases) {
    RunResult r = run(c.words);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(info(dir(c.name)).st_gid, c.rows) << c.name;  // the user class: USERGID 0, untouched
    for (size_t i = 1; i < std::size(kRows); ++i)
      EXPECT_EQ(info(dir(c.name) + kRows[i]).st_gid, c.rows) << c.name << kRows[i];
  }
}

TEST_F(Crtrg, Names) {
  // The cases run in order in one installation. The one with /rOTHER and NEWREG creates the region
  // that the later plain NEWREG case must find in place. A word beginning with /r is a switch
  // whatever follows it, so /rOTHER alone leaves the name blank and invalid.
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::vector<std::string> says;
    std::string made;
  } cases[] = {
      {{}, 12, {"AM0005E", "AM0002E"}, ""},
      {{"AB"}, 12, {"AM0005E Region name AB is not valid", "AM0002E Region AB not created"}, ""},
      {{"ABCDEFGHI"}, 12, {"AM0005E", "AM0002E"}, ""},
      {{"Reg_1"}, 12, {"AM0005E", "AM0002E"}, ""},
      {{"Reg01"}, 0, {"AM0001I Region Reg01 created"}, "Reg01"},
      {{"ZJVOSK"}, 9, {"AM0011E ZJVOSK is the default region name"}, ""},
      {{"/rOTHER", "NEWREG"}, 0, {"AM0001I Region NEWREG created"}, "NEWREG"},
      {{"/rOTHER"}, 12, {"AM0005E", "AM0002E"}, ""},
      {{"NEWREG"}, 12, {"AM0006E Region directory for NEWREG already exists", "AM0002E"}, ""},
      {{"x"}, 8, {"ZJ command parameter error: x"}, ""},
      {{"/h"}, 8, {"ZJ create region utility."}, ""},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.words);
    std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << r.output;
    for (const std::string& s : c.says) {
      EXPECT_NE(r.output.find(s), std::string::npos) << label << r.output;
    }
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_directory(dir(c.made) + "/map/usr")) << label;
    }
  }
  EXPECT_FALSE(fs::exists(dir("OTHER")));
  EXPECT_FALSE(fs::exists(dir("AB")));
  // The directory exists, yet a reserved name must be reported as not valid, not as already
  // existing.
  fs::create_directories(dir("lib"));
  RunResult r = run({"lib"});
  EXPECT_EQ(r.exit_code, 12);
  EXPECT_NE(r.output.find("AM0005E Region name lib is not valid"), std::string::npos) << r.output;
}

TEST_F(Crtrg, ConfigurationAndBaseFailures) {
  global("BOGUS = 1\n");
  RunResult r = run({"NEWREG"});
  EXPECT_EQ(r.exit_code, 6) << r.output;
  EXPECT_NE(r.output.find("AM0009E"), std::string::npos) << r.output;

  global("REGIONBASE = " + inst_.zjdir() + "/nobase\n");
  // The missing base gives its own message, and the closing "not created" message must still
  // follow it.
  r = run({"NEWREG"});
  EXPECT_EQ(r.exit_code, 12) << r.output;
  EXPECT_NE(r.output.find("AM0010E Region base directory " + inst_.zjdir() + "/nobase does not exist"),
            std::string::npos) << r.output;
  EXPECT_NE(r.output.find("AM0002E"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir("NEWREG")));
}

TEST_F(Crtrg, ATreeThatCannotBeFinishedLeavesNothing) {
  // A base of 245 characters: the region path fits in 256, its files/reg does not.
  std::string base = inst_.zjdir();
  while (base.size() < 245) base += "/" + std::string(std::min<size_t>(40, 245 - base.size() - 1), 'b');
  // The slash and NEWREG make the region path 245 + 1 + 6 = 252, which fits. Adding /files makes
  // 258, so the run fails after the region directory has been made.
  ASSERT_EQ(base.size(), 245u);
  fs::create_directories(base);
  global("REGIONBASE = " + base + "\n");
  RunResult r = run({"NEWREG"});
  EXPECT_EQ(r.exit_code, 12) << r.output;
  EXPECT_NE(r.output.find("AM0002E Region NEWREG not created"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("AM0001"), std::string::npos) << r.output;
  // An empty base shows that the region directory was removed as well.
  EXPECT_TRUE(fs::is_empty(base));
}

}  // namespace
}  // namespace qrv
