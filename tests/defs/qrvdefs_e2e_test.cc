// qrvdefs on real files: a sample with every definition type loads and lists back, a bad
// line changes nothing, and a user's password is kept only in its stored form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "outside/rdinstall/rdinstall.h"
#include "outside/rdinstall/tmp_sink.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"
#include "resource/rdfile/test_dir.h"
#include "tests/taskproc/spawn.h"

namespace {

using namespace qrv::rd;


// Runs the built qrvdefs program as a separate process in a fresh directory and judges it by its
// exit code, its captured output and the files it leaves behind. SetUp sets ZJRDTP and ZJDIR in
// the test process, so the programs it starts inherit them. A test writes a definition text, loads
// it with /D, lists the result with -l or /L and compares. Each run overwrites out.txt and
// err.txt, so output that must outlast the next run has to be read into a string first.
class Defs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/rd");
    setenv("ZJRDTP", (dir_ + "/rd").c_str(), 1);
    setenv("ZJDIR", dir_.c_str(), 1);
  }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before a tool is started on it.
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string read(const std::string& name) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs qrvdefs with `args`; standard output to out.txt, errors to err.txt.
  int run(const std::string& args) {
    // The shell splits the command at blanks, so several options can be passed in one string, but
    // a path in it must hold no blank.
    std::string cmd = std::string(QRV_BUILD_DIR) + "/bin/qrvdefs " + args + " >" + dir_ +
                      "/out.txt 2>" + dir_ + "/err.txt";
    int status = std::system(cmd.c_str());
    // -1 cannot be mistaken for an exit code, which lies in 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TestDir tmp_{"qrvdefs_e2e"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
};

// The listing test compares output with this very text, so the order of definitions and of their
// lines matters. SIT and USER must stay last, because that test cuts the text at "[SIT TEST]" to
// get the part that belongs to group G1.
const char* kSample = R"([GROUP G1]
DESC = the sample group
[TRANSACTION ABCD G1]
PROGRAM = PROG1
PRIORITY = 5
[FILE CUST G1]
DSNAME = cust.dat
RECORDSIZE = 80
KEYLENGTH = 8
KEYPOSITION = 1
[PROGRAM PROG1 G1]
REENTRANT = YES
[TDQUEUE CSMT G1]
KIND = EXTRA
DSNAME = csmt.log
[TSQUEUE TEMP G1]
GENERIC = 4
[TERMINAL T001 G1]
NETNAME = NET001
TERMTYPE = T3278
[CONNECTION SYS2 G1]
NETNAME = NETSYS2
CONNECTION = CONN2
LINK = APPC
SESSIONS = 2
[TERMTYPE T3278 G1]
DEVICECLASS = 2
[PLT AA G1]
[SIT TEST]
GROUPS = G1
TASKS = 2
[USER ALICE]
PASSWORD = Secret1
SECURITYKEYS = 1
)";

TEST_F(Defs, SampleLoadsAndListsBack) {
  write("sample.def", kSample);
  ASSERT_EQ(run("/D" + dir_ + "/sample.def"), 0) << read("err.txt");
  ASSERT_EQ(run("-l"), 0) << read("err.txt");
  std::string want = kSample;
  // Listed in key order: users first, then the table under blanks, then the groups.
  std::string user = "[USER ALICE]\nPASSWORD = (stored)\nSECURITYKEYS = 1\n";
  std::string sit = "[SIT TEST]\nGROUPS = G1\nTASKS = 2\n";
  std::string rest = want.substr(0, want.find("[SIT TEST]"));
  std::string listed = read("out.txt");
  EXPECT_EQ(listed, user + sit + rest);
  EXPECT_EQ(listed.find("Secret1"), std::string::npos);
  // The raw bytes of the file are searched too, since the listing alone would not show whether the
  // plain password was written to disk.
  std::string file = read("rd/qrvdrdat");
  EXPECT_EQ(file.find("Secret1"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/rd")) {
    struct stat st;
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for owner and group
    // and nothing for others, on every entry the load left in the directory.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << e.path();
  }
}

TEST_F(Defs, PasswordStoredInTransformedFormAndEverythingInstalls) {
  write("sample.def", kSample);
  ASSERT_EQ(run("/D" + dir_ + "/sample.def"), 0) << read("err.txt");
  CryptBlock b{};
  qrv::store_be16(b.function, 1);
  // Both fields are eight bytes, padded with blanks and without a terminator: "ALICE" takes three
  // blanks, "Secret1" one.
  std::memcpy(b.user_id, "ALICE   ", 8);
  std::memcpy(b.password, "Secret1 ", 8);
  int32_t rc = 0;
  ASSERT_TRUE(qrv::call_by_name("qrvucryp", &rc, &b).ok());
  ASSERT_EQ(qrv::load_be16(b.result), 0);
  {
    RdClient rd;
    ASSERT_EQ(rd.call(kOpenRead), kDone);
    RdKey k = make_key("", kUser, "ALICE");
    // Must come after make_key and before the read: the user record is looked up with binary zeros
    // in the first eight bytes of its key.
    std::memset(k.bytes, 0, 8);
    ASSERT_EQ(rd.call(kReadKey, k), kDone);
    EXPECT_EQ(std::memcmp(as<UserRec>(rd.area()).password, b.stored, 8), 0);
  }
  // A region built from the file installs every installable definition the sample lists.
  qrv::RegionParameters params;
  params.system_id = "QRV1";
  qrv::RegionFixture region(params);
  ASSERT_TRUE(region.ok()) << region.error();
  qrv::install::TmpSink sink(qrv::tmp_service);
  // "TEST" is the sample's SIT, whose GROUPS line brings in G1; "QRV1" repeats the system id the
  // region was built with.
  qrv::install::InstallResult r = qrv::install::install_definitions({"TEST", "QRV1"}, sink);
  ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages.back());
  // One for each lookup below; the sample's GROUP, PLT, SIT and USER entries are not among them.
  EXPECT_EQ(r.installed, 8u);
  // The connection SYS2 is looked up among the terminals. TEMP0001 is a full queue name that
  // starts with the four characters of the generic definition TEMP.
  struct Want { uint8_t function; uint8_t op; const char* key; } wants[] = {
      {qrv::kTmpTransactions, qrv::kOpFind, "ABCD"}, {qrv::kTmpFiles, qrv::kOpBrowse, ""},
      {qrv::kTmpPrograms, qrv::kOpFind, "PROG1   "}, {qrv::kTmpTdQueues, qrv::kOpFind, "CSMT"},
      {qrv::kTmpQueueNames, qrv::kOpFind, "TEMP0001"}, {qrv::kTmpTerminals, qrv::kOpFind, "T001"},
      {qrv::kTmpTerminals, qrv::kOpFind, "SYS2"}, {qrv::kTmpNames, qrv::kOpFind, "T3278   "},
  };
  for (const auto& w : wants) {
    // Zeroed for each lookup, so a key shorter than the field, such as "CSMT", is followed by zero
    // bytes and not by the rest of the previous key.
    qrv::TmpRequest q{};
    std::memcpy(q.key, w.key, std::strlen(w.key));
    q.operation = w.op;
    q.function = w.function;
    qrv::tmp_service(&q);
    EXPECT_EQ(q.result, qrv::kTmpDone) << int(w.function) << " " << w.key;
  }
}

TEST_F(Defs, BadDefinitionChangesNothing) {
  write("sample.def", kSample);
  ASSERT_EQ(run("/D" + dir_ + "/sample.def"), 0) << read("err.txt");
  ASSERT_EQ(run("/L"), 0);
  std::string before = read("out.txt");
  struct Case { const char* text; const char* part; } cases[] = {
      {"[GROUP G9]\n[TRANSACTION WXYZ G9]\nPRIORITY = 300\n", "line 3: PRIORITY"},
      {"[GROUP G9]\n[TRANSACTION ABCD G1]\nPROGRAM = P\n", "line 2: TRANSACTION \"ABCD\" of group \"G1\" is already in the file"},
      {"[GROUP G9]\n[TRANSACTION NOPG G9]\nPRIORITY = 1\n", "line 2: TRANSACTION \"NOPG\" of group \"G9\" has a local transaction without a program"},
      {"[CONNECTION SYS9 G9]\nNETNAME = N\nCONNECTION = C\nSESSIONS = 33\n", "line 1: CONNECTION \"SYS9\" of group \"G9\" has a session count outside 1 to 32"},
  };
  for (const auto& c : cases) {
    write("bad.def", c.text);
    EXPECT_EQ(run("/D" + dir_ + "/bad.def"), 1);
    EXPECT_NE(read("err.txt").find(c.part), std::string::npos) << read("err.txt");
    ASSERT_EQ(run("/L"), 0);
    EXPECT_EQ(read("out.txt"), before);
  }
}

// Help and an unknown option both end with 8 and write to standard output; a missing file ends
// with 2 and writes to standard error.
TEST_F(Defs, CommandLine) {
  EXPECT_EQ(run("-H"), 8);
  EXPECT_NE(read("out.txt").find("/D<file>"), std::string::npos);
  EXPECT_EQ(run("/Q"), 8);
  EXPECT_NE(read("out.txt").find("ZJ command parameter error: /Q"), std::string::npos);
  EXPECT_EQ(run("/L"), 2);  // no file yet
  EXPECT_NE(read("err.txt").find("does not exist"), std::string::npos);
}

TEST_F(Defs, FileErrorsAreTheToolsOwnMessages) {
  EXPECT_EQ(run("/D" + dir_), 2);  // a directory
  EXPECT_NE(read("err.txt").find("cannot be read (Is a directory)"), std::string::npos)
      << read("err.txt");
  EXPECT_EQ(run("/D" + dir_ + "/missing.def"), 2);
  EXPECT_NE(read("err.txt").find("cannot be read (No such file or directory)"), std::string::npos);
}

// The work copy a load writes before it becomes the file, when there is one.
std::string work_copy(const std::string& rd) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rd, ec)) {
    std::string name = e.path().filename().string();
    // Matches only at the start of the name. The returned path may not exist yet, because the
    // directory is there before the file in it.
    if (name.rfind(".qrvdefs.", 0) == 0) return e.path().string() + "/qrvdrdat";
  }
  return "";
}

// -1 stands for a missing file, so that 0 can mean one that exists and is still empty.
off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(Defs, AKilledLoadLeavesTheFileAsItWas) {
  std::string many;
  for (int i = 0; i < 4000; ++i) {
    // "P0000" to "P3999" take five characters and a terminator.
    char name[8];
    std::snprintf(name, sizeof name, "P%04d", i);
    many += std::string("[PROGRAM ") + name + " GM]\n";
  }
  write("many.def", many);
  // When the load is killed: as soon as its copy exists, or once it wrote part of it.
  struct Case {
    const char* what;
    bool file_before;
    off_t written;  // bytes of the copy and its log, at least
  } cases[] = {
      {"new file, copy made", false, 0},
      {"new file, part written", false, 256 * 1024},
      {"existing file, copy made", true, 0},
      {"existing file, part written", true, 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case ended with a complete load, which would otherwise still be there when a
    // case expects no file.
    std::filesystem::remove_all(dir_ + "/rd");
    std::filesystem::create_directory(dir_ + "/rd");
    std::string before;
    if (c.file_before) {
      write("sample.def", kSample);
      ASSERT_EQ(run("/D" + dir_ + "/sample.def"), 0) << read("err.txt");
      ASSERT_EQ(run("/L"), 0);
      before = read("out.txt");
    }
    pid_t pid = qrv::testing::spawn_program(std::string(QRV_BUILD_DIR) + "/bin/qrvdefs",
                                            {"/D" + dir_ + "/many.def"}, {}, dir_ + "/kill.txt");
    ASSERT_GT(pid, 0);
    qrv::testing::Reaper reaper(pid);
    std::string copy;
    bool reached = qrv::wait_until(
        [&] {
          copy = work_copy(dir_ + "/rd");
          // A missing log counts as 0 and not as -1. With a threshold of 0 the wait ends as soon
          // as the copy exists, even empty; the other cases need 262144 bytes in copy and log
          // together.
          return !copy.empty() && size_of(copy) >= 0 &&
                 size_of(copy) + std::max<off_t>(size_of(copy + "-wal"), 0) >= c.written;
        },
        60000, 1);
    ASSERT_TRUE(reached) << read("kill.txt");
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A load that finished first would have exited normally, and the checks below would then say
    // nothing about an interrupted one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the load ended before it was killed";
    if (c.file_before) {
      ASSERT_EQ(run("/L"), 0);
      EXPECT_EQ(read("out.txt"), before);
    } else {
      EXPECT_EQ(run("/L"), 2) << read("out.txt");
      EXPECT_NE(read("err.txt").find("does not exist"), std::string::npos);
    }
    // The same text loads whole afterwards, and the killed load's copy is gone.
    ASSERT_EQ(run("/D" + dir_ + "/many.def"), 0) << read("err.txt");
    EXPECT_NE(read("out.txt").find("4000 definitions loaded"), std::string::npos);
    EXPECT_EQ(work_copy(dir_ + "/rd"), "");
  }
}

}  // namespace
