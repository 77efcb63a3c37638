// qrv0cfg and qrv0cfgp, loaded by name from the build's lib/, on a temporary installation.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"

namespace qrv::cfg {
namespace {

namespace fs = std::filesystem;

// Runs the configuration entries by name against a throwaway installation under /tmp, sharing one
// CfgBlock per test. SetUp points ZJDIR at a new directory and makes the load call, so a test
// begins with a record address but no configuration files. The record itself is initialised once
// per loaded module, so values left by one test can still be there in the next. For that reason
// the check of a fresh record's region runs in a new process, through run_probe and RegionProbe.
class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qrv0cfg_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/files/sys");
    setenv("ZJDIR", root_.c_str(), 1);
    unsetenv("ZJREGN");
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name(kQrv0Cfg, &rc, &block_).ok());
    ASSERT_EQ(rc, 0);
    ASSERT_NE(block_.record, nullptr);
  }
  void TearDown() override { fs::remove_all(root_); }

  // rc starts at -1, so an entry that could not be called is not mistaken for a successful one.
  int32_t call(const char* entry) {
    int32_t rc = -1;
    EXPECT_TRUE(call_by_name(entry, &rc, &block_).ok()) << entry;
    return rc;
  }
  void write(const std::string& rel, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next entry reads it.
    std::ofstream(root_ + "/" + rel) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_;
  CfgBlock block_;
};

TEST_F(CfgTest, MissingGlobalFileIsStatus3AndCreateWritesDefaults) {
  EXPECT_NE(call(kCfgGetG), 0);
  EXPECT_EQ(block_.status, kCfgNotFound);
  EXPECT_EQ(block_.detail, ENOENT);
  EXPECT_EQ(call(kCfgCreateG), 0);
  EXPECT_EQ(block_.status, 0);
  EXPECT_TRUE(fs::exists(root_ + "/files/sys/global.cfg"));
  EXPECT_EQ(get_text(block_.record->log_dir, 256), root_);
  EXPECT_EQ(block_.record->msgq_key, 0u);
  EXPECT_EQ(call(kCfgGetG), 0);
}

TEST_F(CfgTest, CreateDoesNotMakeTheDirectory) {
  fs::remove_all(root_ + "/files");
  EXPECT_NE(call(kCfgCreateG), 0);
  // The missing directory first looks like a missing file, so creation is attempted, and the
  // failure is reported as creating, not as not found.
  EXPECT_EQ(block_.status, kCfgCreating);
  EXPECT_EQ(block_.detail, ENOENT);
}

TEST_F(CfgTest, BadLinesGiveStatus2WithTheirLineNumber) {
  // In order: no equals sign, an unknown tag, a non-digit, a number above 32 bits, a number above
  // one byte, a repeated tag and an empty tag.
  const char* bad[] = {
      "no equals sign", "UNKNOWN = 1", "MSGQKEY = 12x", "MSGQKEY = 99999999999",
      "CONSOLEREDIR = 256", "TRANPATH = a\n TRANPATH = b", " = 5",
  };
  for (const char* line : bad) {
    std::string text;
    // Eleven filler lines, blank at 3, 6 and 9 and comments elsewhere, put the bad line at 12 and
    // show that skipped lines are counted too.
    for (int i = 1; i < 12; ++i) text += i % 3 ? "# comment\n" : "\n";
    text += line;
    text += "\n";
    write("files/sys/global.cfg", text);
    EXPECT_NE(call(kCfgGetG), 0) << line;
    EXPECT_EQ(block_.status, kCfgBadLine) << line;
    // The repeated tag takes two lines: the first, at 12, is valid, and the second, at 13, is the
    // one refused.
    uint16_t expect = std::string(line).find('\n') != std::string::npos ? 13 : 12;
    EXPECT_EQ(block_.detail, expect) << line;
  }
}

TEST_F(CfgTest, GlobalValuesAreRead) {
  write("files/sys/global.cfg",
        "TRANPATH = C:\\zj\\tran;/x\nMSGQKEY = 1234\nCONSOLEREDIR = 1\nOPERGID = 77\n"
        "REGIONBASE = /srv/regions\n");
  ASSERT_EQ(call(kCfgGetG), 0);
  CfgRecord* r = block_.record;
  // Backslashes become slashes, while the semicolon that separates the paths stays.
  EXPECT_EQ(get_text(r->tran_path, 256), "C:/zj/tran;/x");
  EXPECT_EQ(r->msgq_key, 1234u);
  EXPECT_EQ(r->console_redirect, 1);
  EXPECT_EQ(r->oper_gid, 77u);
  EXPECT_EQ(get_text(r->region_base, 256), "/srv/regions");
  // MAPPATH is not in the file, so the field is filled with blanks rather than NULs.
  EXPECT_EQ(r->map_path[0], ' ');
}

TEST_F(CfgTest, PutKeepsEditsMadeAfterLoading) {
  ASSERT_EQ(call(kCfgCreateG), 0);
  // Someone edits the file while the record is loaded.
  std::string text = read("files/sys/global.cfg");
  text = "# edited by hand\n" + text;
  // This relies on the created file spelling a zero as "OPERGID = 0"; if the text were not found,
  // replace would throw.
  size_t at = text.find("OPERGID = 0");
  text.replace(at, 11, "OPERGID = 42");
  write("files/sys/global.cfg", text);
  block_.record->msgq_key = 2359;
  // The value needs more than 16 bits, so a narrowing anywhere on the way to the file would show.
  block_.record->daemon_pid = 4000001;
  block_.record->oper_gid = 5;  // not written by CfgPutG
  ASSERT_EQ(call(kCfgPutG), 0);
  std::string after = read("files/sys/global.cfg");
  EXPECT_NE(after.find("# edited by hand"), std::string::npos);
  EXPECT_NE(after.find("OPERGID = 42"), std::string::npos);
  EXPECT_NE(after.find("MSGQKEY = 2359"), std::string::npos);
  EXPECT_NE(after.find("DAEMONPID = 4000001"), std::string::npos);
  ASSERT_EQ(call(kCfgGetG), 0);
  // The 5 set in memory is gone: the get took 42 from the file, which the put had left alone.
  EXPECT_EQ(block_.record->oper_gid, 42u);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(root_ + "/files/sys")) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(CfgTest, PutRefusesAFileWithABadLineAndLeavesIt) {
  write("files/sys/global.cfg", "MSGQKEY = 1\nbad\n");
  block_.record->msgq_key = 9;
  EXPECT_NE(call(kCfgPutG), 0);
  EXPECT_EQ(block_.status, kCfgBadLine);
  EXPECT_EQ(block_.detail, 2);
  EXPECT_EQ(read("files/sys/global.cfg"), "MSGQKEY = 1\nbad\n");
}

TEST_F(CfgTest, ReaderNeverSeesAHalfWrittenFile) {
  ASSERT_EQ(call(kCfgCreateG), 0);
  // The child reads while the parent rewrites the same file 400 times. A reader that met a partial
  // or missing file would get a non-zero return code.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CfgBlock b;
    int32_t rc = 0;
    if (!call_by_name(kQrv0Cfg, &rc, &b).ok()) _exit(3);
    for (int i = 0; i < 400; ++i) {
      call_by_name(kCfgGetG, &rc, &b);
      // The exit code carries the cause to the parent: 4 for a failure without a status, otherwise
      // 10 plus the status, so a bad line (status 2) ends as 12.
      if (rc != 0) _exit(b.status == 0 ? 4 : 10 + b.status);
    }
    // _exit keeps the child out of TearDown, which would delete the directory the parent is still
    // writing to.
    _exit(0);
  }
  for (int i = 0; i < 400; ++i) {
    block_.record->msgq_key = static_cast<uint32_t>(i);
    ASSERT_EQ(call(kCfgPutG), 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CfgTest, RegionFileAndItsStatuses) {
  ASSERT_EQ(call(kCfgCreateG), 0);
  CfgRecord* r = block_.record;
  put_text(r->region_name, 8, "AB/CD");
  EXPECT_NE(call(kCfgGetR), 0);
  EXPECT_EQ(block_.status, kCfgNoRegion);
  put_text(r->region_name, 8, "R1");
  // The name is well formed this time, but the missing directory gives the same status as a bad
  // name.
  EXPECT_NE(call(kCfgGetR), 0);
  EXPECT_EQ(block_.status, kCfgNoRegion);  // no region directory
  fs::create_directories(root_ + "/R1");
  EXPECT_NE(call(kCfgGetR), 0);
  EXPECT_EQ(block_.status, kCfgNotFound);
  ASSERT_EQ(call(kCfgCreateR), 0);
  EXPECT_TRUE(fs::exists(root_ + "/R1/region.cfg"));
  // A blank region value keeps the global one.
  write("R1/region.cfg", "TRANPATH =\nMAPPATH = /maps\nSIT = SIT1\nSHMKEY = 99\n");
  ASSERT_EQ(call(kCfgGetR), 0);
  // The path comes from the earlier global create, whose TRANPATH default is the installation
  // directory.
  EXPECT_EQ(get_text(r->tran_path, 256), root_);
  EXPECT_EQ(get_text(r->map_path, 256), "/maps");
  EXPECT_EQ(get_text(r->sit_name, 8), "SIT1");
  EXPECT_EQ(r->shm_key, 99u);
  r->shm_key = 12345;
  ASSERT_EQ(call(kCfgPutR), 0);
  EXPECT_NE(read("R1/region.cfg").find("SHMKEY = 12345"), std::string::npos);
  EXPECT_NE(read("R1/region.cfg").find("MAPPATH = /maps"), std::string::npos);
  // The default region's file is ZJDIR/region.cfg.
  std::memset(r->region_name, 0, 8);
  // Eight NULs count as the default region, just as eight blanks do.
  EXPECT_EQ(call(kCfgCreateR), 0);
  EXPECT_TRUE(fs::exists(root_ + "/region.cfg"));
}

TEST_F(CfgTest, DevelopmentConfiguration) {
  CfgRecord* r = block_.record;
  EXPECT_NE(call(kCfgDOnly), 0);
  EXPECT_EQ(block_.status, kCfgNotFound);
  put_text(r->dev_region, 8, "DEV1");
  ASSERT_EQ(call(kCfgCreateD), 0);
  write("files/sys/devel.cfg", "DEVREGION = DEV2\nDEVDIR3 = /src/maps\n");
  ASSERT_EQ(call(kCfgDOnly), 0);
  EXPECT_EQ(get_text(r->dev_region, 8), "DEV2");
  // The file exists, so this call leaves it as it is and only loads the directories; DEVDIR3 lands
  // at index 2.
  ASSERT_EQ(call(kCfgCreateD), 0);
  EXPECT_EQ(get_text(r->dev_dirs[2], 256), "/src/maps");
  EXPECT_EQ(r->dev_dirs[0][0], ' ');
}

// The probe, in a process of its own that run_probe starts (and no test of its own): with
// QRV_CFG_PROBE set, the process checks that a fresh record holds that region name and ends
// 0 when it does, before any test runs.
class RegionProbe : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* expected = getenv("QRV_CFG_PROBE");
    // In an ordinary test run the variable is unset and the environment does nothing.
    if (expected == nullptr) return;
    CfgBlock b;
    int32_t rc = -1;
    const bool ok = call_by_name(kQrv0Cfg, &rc, &b).ok() &&
                    std::string(b.record->region_name, 8) == expected;
    _exit(ok ? 0 : 1);
  }
};
[[maybe_unused]] ::testing::Environment* const kRegionProbe =
    ::testing::AddGlobalTestEnvironment(new RegionProbe);

// Runs the probe above in a fresh process, where the modules are loaded anew: ZJREGN as
// given (unset when null), the words after the filter on its command line. Its exit code.
int run_probe(const char* zjregn, const char* expected, std::vector<const char*> words) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    setenv("QRV_CFG_PROBE", expected, 1);
    if (zjregn != nullptr) {
      setenv("ZJREGN", zjregn, 1);
    } else {
      unsetenv("ZJREGN");
    }
    // The filter matches no test, and neither word can pass for a region word, since the filter's
    // second character is "-" and not "r".
    words.insert(words.begin(), {"t", "--gtest_filter=none"});
    words.push_back(nullptr);
    // Running the same binary again drops the modules and record inherited through fork, while the
    // environment set above is kept.
    execv("/proc/self/exe", const_cast<char* const*>(words.data()));
    // Reached only when execv fails; 99 is distinct from the probe's own 0 and 1.
    _exit(99);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(CfgTest, FreshRecordTakesItsRegionFromZjregn) {
  // Without ZJREGN and a /r word: blanks.
  EXPECT_EQ(run_probe(nullptr, "        ", {}), 0);
  // Leading blanks are skipped, and a usable ZJREGN wins over the "-r" word.
  EXPECT_EQ(run_probe("  REG9", "REG9    ", {"-rIGNORED"}), 0);
  // With a blank ZJREGN: the first "/r" or "-r" word of the command line, at most 8
  // characters.
  EXPECT_EQ(run_probe("   ", "CmdRegio", {"x", "/RCmdRegion9", "-rOther"}), 0);
}

}  // namespace
}  // namespace qrv::cfg
