// qrvpcupg in a private installation: the records of older layouts in a real qrvdrdat are
// completed by the upgrade rule and stamped, the others stay byte for byte; its refusals and
// failures; the open failures on line 25 of the screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "outside/rdinstall/rdtable.h"
#include "outside/regionbuild/test_support.h"
#include "platform/bytes/bytes.h"
#include "platform/video/video.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"
#include "tools/qrvpcupg/qrvpcupg.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using namespace qrv::rd;
using install::TableRecord;
using testing_region::Installation;
using testing_region::run_program;
using testing_region::RunResult;

// Every completion position holds X'5A' before the upgrade.
void fill_sit(uint8_t* r) {
  for (size_t p : {1752, 1753, 1810, 1811}) r[p] = 0x5a;
  std::memset(r + 1787, 0x5a, 14);
}
// Bytes 401 to 408, the eight that the upgrade completes in a file record.
void fill_file(uint8_t* r) { std::memset(r + 401, 0x5a, 8); }

// Eight records: five of the first type with versions 0 to 4, a group, and one file record each of
// version 0 and 1. The set reaches below, at and above the current version 3, and has a file
// record on both sides of its upgrade.
std::vector<TableRecord> fixture() {
  std::vector<TableRecord> t;
  for (uint16_t v = 0; v <= 4; ++v)
    t.push_back({install::sit_key("S" + std::to_string(v)), fill_sit, v, uint16_t{0}});
  t.push_back({install::group_key("G1"), {}, {}, {}});
  t.push_back({install::record_key("G1", kFile, "F0"), fill_file, uint16_t{0}, uint16_t{0}});
  t.push_back({install::record_key("G1", kFile, "F1"), fill_file, uint16_t{1}, uint16_t{1}});
  return t;
}

class Pcupg : public ::testing::Test {
 protected:
  // Lets the access client inside the test process find the same file that the program works on.
  void SetUp() override { ::setenv("ZJRDTP", files_.c_str(), 1); }
  void TearDown() override { ::unsetenv("ZJRDTP"); }

  void write_fixture() { ASSERT_EQ(install::write_definition_file(fixture()), ""); }

  // Every record of the file, by key, at its type's length.
  std::map<std::string, std::string> records() {
    // Stays empty when the file cannot be opened; the size check in the caller then fails before
    // any record is compared.
    std::map<std::string, std::string> out;
    RdClient rd;
    if (rd.call(kOpenRead) != kDone) return out;
    RdKey start;
    // An all-zero key sorts before the others, so the walk starts at the first record of the file.
    std::memset(start.bytes, 0, sizeof start.bytes);
    for (uint8_t r = rd.call(kStartRead, start); r == kDone; r = rd.call(kReadNext)) {
      const uint8_t* a = rd.area();
      // Takes the length from the type in byte 8, so that whatever lies in the area behind a
      // shorter record stays out of the comparison.
      out[std::string(reinterpret_cast<const char*>(a), kRdKeyLen)] =
          std::string(reinterpret_cast<const char*>(a), rd_length(a[8]));
    }
    rd.finish();
    return out;
  }
  static std::string key(const RdKey& k) { return std::string(reinterpret_cast<const char*>(k.bytes), kRdKeyLen); }

  Installation inst_{"R1"};
  // Must be declared after inst_, because members are initialised in that order and this one calls
  // it.
  std::string files_ = inst_.region_files();
};

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Needs from + n to lie within the record; the test checks the record's size before it calls this.
bool all(const std::string& rec, size_t from, size_t n, uint8_t v) {
  for (size_t i = from; i < from + n; ++i)
    if (static_cast<uint8_t>(rec[i]) != v) return false;
  return true;
}

TEST_F(Pcupg, OlderRecordsAreCompletedAndStampedTheRestStay) {
  write_fixture();
  auto before = records();
  ASSERT_EQ(before.size(), 8u);
  RunResult r = run_program("qrvpcupg", {});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto after = records();
  ASSERT_EQ(after.size(), 8u);

  struct Sit {
    const char* name;
    // The version decides how much is cleared: 0 has both rows cleared, 1 only the second, and 2
    // neither, though all three are stamped with version 3.
    bool row1, row2;  // +1787..+1793 and +1794..+1800 cleared
  } sits[] = {{"S0", true, true}, {"S1", false, true}, {"S2", false, false}};
  for (const Sit& s : sits) {
    const std::string& rec = after[key(install::sit_key(s.name))];
    ASSERT_EQ(rec.size(), 1812u) << s.name;
    EXPECT_EQ(all(rec, 1787, 7, 0), s.row1) << s.name;
    // Checked both ways so that a half-cleared row fails: seven bytes must be all zero or all
    // still X'5A'.
    EXPECT_EQ(all(rec, 1787, 7, 0x5a), !s.row1) << s.name;
    EXPECT_EQ(all(rec, 1794, 7, 0), s.row2) << s.name;
    EXPECT_EQ(all(rec, 1794, 7, 0x5a), !s.row2) << s.name;
    EXPECT_TRUE(all(rec, 1752, 2, 0) && all(rec, 1810, 1, 0)) << s.name;
    EXPECT_EQ(static_cast<uint8_t>(rec[1811]), 0x40) << s.name;
    EXPECT_EQ(load_be16(bytes(rec) + 77), 3) << s.name;
    EXPECT_EQ(load_be16(bytes(rec) + 79), 2) << s.name;
  }
  const std::string& f0 = after[key(install::record_key("G1", kFile, "F0"))];
  // The expected bytes at 401 to 408 are three zeros, two letters A and three zeros.
  const uint8_t want[8] = {0, 0, 0, 'A', 'A', 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes(f0) + 401, want, 8), 0);
  EXPECT_EQ(load_be16(bytes(f0) + 77), 1);
  EXPECT_EQ(load_be16(bytes(f0) + 79), 1);
  // Version 3 is current and version 4 is above it; neither is touched, nor are the current file
  // record and the group.
  for (const RdKey& k : {install::sit_key("S3"), install::sit_key("S4"), install::record_key("G1", kFile, "F1"),
                         install::group_key("G1")})
    EXPECT_EQ(after[key(k)], before[key(k)]) << key(k);

  // A second run changes nothing.
  r = run_program("qrvpcupg", {});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // After the first run the upgraded records count as current, so the second finds nothing to
  // rewrite.
  EXPECT_EQ(records(), after);
}

// -w is accepted and the word after it is refused: -x as an unknown switch, q because it has one
// character. The refused word is shown filled up to 18 characters. A missing global.cfg proves
// that the program stopped before the configuration step.
TEST_F(Pcupg, WordsUsageAndParameterErrors) {
  RunResult r = run_program("qrvpcupg", {"-h", "-rREG1"});
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_EQ(r.output, "ZJ Development System\n Optional parameters:\n      -r{region-name}      ZJ region name\n"
                      " Note: a \"/\" may replace the \"-\".\n");
  EXPECT_FALSE(fs::exists(inst_.zjdir() + "/files/sys/global.cfg"));
  for (const char* word : {"-x", "q"}) {
    r = run_program("qrvpcupg", {"-w", word});
    EXPECT_EQ(r.exit_code, 8) << word;
    std::string shown = word;
    shown.resize(18, ' ');
    EXPECT_EQ(r.output, "Development System command parameter error: \n    " + shown + "\n") << word;
  }
  EXPECT_FALSE(fs::exists(inst_.zjdir() + "/files/sys/global.cfg"));
}

// Region01x is cut to Region01 with its capital kept. The region.cfg has to appear in that
// directory and not in R1's.
TEST_F(Pcupg, RegionNameKeepsItsCaseAndEightLetters) {
  fs::create_directories(inst_.zjdir() + "/Region01/files/reg");
  RunResult r = run_program("qrvpcupg", {"-rRegion01x"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(inst_.zjdir() + "/Region01/region.cfg"));
  EXPECT_FALSE(fs::exists(inst_.region_dir() + "/region.cfg"));
}

// An absent file is success without any output, and the program must not create one by opening it.
TEST_F(Pcupg, NoFileCreatesNothing) {
  RunResult r = run_program("qrvpcupg", {});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(fs::exists(files_ + "/qrvdrdat"));
}

// A text file under the right name is refused at open with 12 and keeps its contents.
TEST_F(Pcupg, NoDefinitionFileIsAFileError) {
  std::ofstream(files_ + "/qrvdrdat") << "not a record file\n";
  RunResult r = run_program("qrvpcupg", {});
  EXPECT_EQ(r.exit_code, 12) << r.output;
  EXPECT_NE(r.output.find("File error - result =  1 status = "), std::string::npos) << r.output;
  EXPECT_EQ(read_file(files_ + "/qrvdrdat"), "not a record file\n");
}

TEST_F(Pcupg, ALockedRecordIsCountedTheOthersAreUpgraded) {
  write_fixture();
  RdClient holder;
  // This process holds the lock on S1 while the program runs as another process, so the program's
  // rewrite of that record fails.
  ASSERT_EQ(holder.call(kOpenUpdate), kDone);
  ASSERT_EQ(holder.call(kReadLockUpdate, install::sit_key("S1")), kDone);
  RunResult r = run_program("qrvpcupg", {});
  // Gives the lock up only after the run, and before records() reads the file again.
  holder.finish();
  EXPECT_EQ(r.exit_code, 12) << r.output;
  EXPECT_NE(r.output.find("File error - result =  1 status = 9D"), std::string::npos) << r.output;
  auto after = records();
  // S1 keeps version 1. S2 and F0 come after it in the walk, and their new versions show that the
  // walk went on past the failure.
  EXPECT_EQ(load_be16(bytes(after[key(install::sit_key("S1"))]) + 77), 1);
  EXPECT_EQ(load_be16(bytes(after[key(install::sit_key("S0"))]) + 77), 3);
  EXPECT_EQ(load_be16(bytes(after[key(install::sit_key("S2"))]) + 77), 3);
  EXPECT_EQ(load_be16(bytes(after[key(install::record_key("G1", kFile, "F0"))]) + 77), 1);
}

// Calls QRVPCUPG inside the test process, since a replaced video object could not be seen from a
// separate program.
TEST_F(Pcupg, OpenFailuresGoToLine25) {
  std::ofstream(files_ + "/qrvdrdat") << "not a record file\n";
  FakeVideo fake;
  Video* previous = set_default_video(&fake);
  tools::CommandParam p{};
  int32_t rc = QRVPCUPG(p);
  // Put back before the checks: a failing ASSERT leaves the test at once, and the default would
  // then point to a local object that is gone.
  set_default_video(previous);
  EXPECT_EQ(rc, 12);
  ASSERT_EQ(fake.written.size(), 1u);
  EXPECT_EQ(fake.written[0].row, 25);
  EXPECT_EQ(fake.written[0].column, 1);
  // rfind with position 0 tests for a prefix; the status behind it is left open.
  EXPECT_EQ(fake.written[0].text.rfind("File error - result =  1 status = ", 0), 0u) << fake.written[0].text;
}

}  // namespace
}  // namespace qrv
