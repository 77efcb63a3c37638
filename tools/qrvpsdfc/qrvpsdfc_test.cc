// qrvpsdfc in a private installation: what the two modules are given (recording doubles),
// its only output, a module's failure, and the real modules' mapset store kept over a rerun.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/rfh/rfh.h"
#include "platform/video/video.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"
#include "tools/common/sdf_store.h"
#include "tools/qrvpsdfc/qrvpsdfc.h"

namespace qrv {
namespace {

using testing_region::file_text;
using testing_region::Installation;
using testing_region::run_shell;
using testing_region::RunResult;

// Each test has an installation of its own and a start directory inside it, so the call record and
// the store begin absent and the working directory can be checked.
class Psdfc : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = inst_.zjdir() + "/start";
    std::filesystem::create_directories(start_);
  }
  // Runs the program as a child process from the start directory. The env text stands right before
  // the program in the shell line, so it can be assignments or an env command that removes a
  // variable.
  RunResult run(const std::string& env = "", const std::string& words = "") {
    return run_shell("cd '" + start_ + "' && " + env + " '" QRV_REGION_TEST_BUILD "/bin/qrvpsdfc' " + words);
  }
  Installation inst_{"R1"};
  std::string start_;
};

std::string blanks_hex(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "20";
  return s;
}

TEST_F(Psdfc, TheModulesSeeTheirBlocksInTheStartDirectory) {
  const std::string doubles = "ZJMODP='" QRV_PSDFC_MODS "'";
  RunResult r = run(doubles, "anything at all");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "Creating SDF/SCR databases...\n");
  // The 72 bytes in hex: a 0, three two-byte values of 1 from +1, 17 blanks up to +24, the
  // character 1, and 47 blanks; 1 + 6 + 17 + 1 + 47 = 72.
  const std::string setup = "00" "0001" "0001" "0001" + blanks_hex(17) + "31" + blanks_hex(47);
  const std::string names = "qrv0scrnqrv0helpqrvpfcioqrvppcioqrvpdcioqrvptcioqrvpjcioqrvsmsioqrvsscio";
  EXPECT_EQ(file_text(start_ + "/psdfc_calls.txt"),
            "scrn setup=" + setup + " request=1 work=1 cwd=" + start_ + "\n" +
                "ictlc function=006 code=CL names=" + names +
                " sit=1 group=1 blank_before=1 request=1 work=1 cwd=" + start_ + "\n");

  r = run(doubles + " PSDFC_RESULT=8");
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_EQ(r.output, "Creating SDF/SCR databases...\n");
}

TEST_F(Psdfc, InProcessTheScreenIsClearedAfterTheModules) {
  char buf[4096];
  const std::string cwd = ::getcwd(buf, sizeof buf);
  // QRVPSDFC takes the current directory as its start directory, so the test moves there first and
  // goes back at the end.
  ASSERT_EQ(::chdir(start_.c_str()), 0);
  ::setenv("ZJMODP", QRV_PSDFC_MODS, 1);
  FakeVideo fake;
  Video* previous = set_default_video(&fake);
  tools::CommandParam p{};
  const int32_t rc = QRVPSDFC(p);
  // The fake is a local object, so the earlier video must be back before it goes out of scope.
  set_default_video(previous);
  ::unsetenv("ZJMODP");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fake.clear_calls, 1);
  EXPECT_TRUE(fake.written.empty());
  char now[4096];
  EXPECT_EQ(std::string(::getcwd(now, sizeof now)), start_);  // the start directory again
  const std::string calls = file_text(start_ + "/psdfc_calls.txt");
  // One line from each of the two doubles.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST_F(Psdfc, UsageOnly) {
  const RunResult r = run("", "-H");
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  // The usage returns before any set-up or module call, so no store may appear.
  EXPECT_FALSE(std::filesystem::exists(tools::sdf_store_path(inst_.zjdir())));
}

TEST_F(Psdfc, TheRealModulesCreateTheStoreOnceAndKeepIt) {
  RunResult r = run("env -u ZJMODP");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string store = tools::sdf_store_path(inst_.zjdir());
  ASSERT_TRUE(std::filesystem::exists(store));
  // Exactly read and write for owner and group; the mask leaves out the special mode bits.
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::group_write);

  // A line stored in between is still there after a second run.
  uint8_t record[tools::kSdfRecordLength];
  std::memset(record, ' ', sizeof record);
  // The first 12 bytes are the name, blank-filled to eight, and the number 1 in four bytes with
  // the high byte first.
  std::memcpy(record, "MAPSET1 \0\0\0\1", 12);
  std::memcpy(record + 12, "MAPSET1  DFHMSD TYPE=MAP", 24);
  {
    rfh::ControlBlock cb;
    rfh::set_name(&cb, store.c_str(), store.size());
    cb.record_area = record;
    rfh::call(rfh::kOpenInputOutput, &cb);
    ASSERT_TRUE(rfh::status_is(cb, "00")) << rfh::status_of(cb);
    rfh::set_current_length(&cb, sizeof record);
    rfh::call(rfh::kWrite, &cb);
    ASSERT_TRUE(rfh::status_is(cb, "00")) << rfh::status_of(cb);
    rfh::call(rfh::kCommit, &cb);
    rfh::call(rfh::kClose, &cb);
  }
  r = run("env -u ZJMODP");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  uint8_t back[tools::kSdfRecordLength] = {};
  // Only these 12 bytes are set, to find the record by. The rest stays zero, so the final
  // comparison holds only if the read brings back the stored line.
  std::memcpy(back, record, 12);
  rfh::ControlBlock cb;
  rfh::set_name(&cb, store.c_str(), store.size());
  cb.record_area = back;
  rfh::call(rfh::kOpenInput, &cb);
  ASSERT_TRUE(rfh::status_is(cb, "00")) << rfh::status_of(cb);
  rfh::call(rfh::kReadRandom, &cb);
  EXPECT_TRUE(rfh::status_is(cb, "00")) << rfh::status_of(cb);
  EXPECT_EQ(std::memcmp(back, record, sizeof record), 0);
  rfh::call(rfh::kClose, &cb);
}

}  // namespace
}  // namespace qrv
