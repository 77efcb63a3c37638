// qrvmsdf through qrvpcmnd in a private installation: the mapset store's refusals, BMSGEN of
// a stored mapset, and with the BMS macro import built the whole round: BMSINA, MAPGEN of the
// stored mapset, a source with an error.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/rfh/rfh.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"
#include "tools/common/sdf_store.h"

namespace qrv {
namespace {

using testing_region::file_text;
using testing_region::Installation;
using testing_region::run_shell;
using testing_region::RunResult;

// Seven lines, the comment line included, so the round test below expects seven stored records.
// The label of the QRVMSD statement, MSET1, becomes the mapset name and so also the name of the
// load module, MSET1.MST.
const char* kMacro =
    "* a small mapset\n"
    "MSET1    QRVMSD TYPE=MAP,MODE=INOUT,STORAGE=AUTO\n"
    "MAP1     QRVMDI SIZE=(24,80),LINE=1,COLUMN=1\n"
    "         QRVMDF POS=(1,2),ATTRB=ASKIP,INITIAL='HELLO'\n"
    "NAME     QRVMDF POS=(2,2),LENGTH=10,ATTRB=UNPROT\n"
    "         QRVMSD TYPE=FINAL\n"
    "         END\n";

// SetUp leaves the mapset store unmade on purpose: a test that needs it calls make_store first,
// and the refusal test runs once before that to see the missing store reported.
class Msdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"start", "src", "mst", "cpy"}) std::filesystem::create_directories(inst_.zjdir() + "/" + d);
    std::ofstream(src("mset1.bms")) << kMacro;
    // Configured directories: qrvpcmnd leaves their variables as they are.
    const std::string z = inst_.zjdir();
    std::ofstream(z + "/files/sys/devel.cfg")
        << "DEVREGION = R1\nDEVDIR2 = " << z << "/src\nDEVDIR6 = " << z << "/mst\nDEVDIR7 = " << z << "/cpy\n";
  }
  std::string src(const std::string& f) const { return inst_.zjdir() + "/src/" + f; }
  // Runs from start rather than src, so a macro is found only through ZJBMSSRC. The arguments go
  // into the shell line unquoted, so "BMSIN mset1.bms" arrives as two words.
  RunResult run(const std::string& args) {
    const std::string z = inst_.zjdir();
    return run_shell("cd '" + z + "/start' && env -u ZJMODP ZJBMSSRC='" + z + "/src' ZJBMSMST='" + z +
                     "/mst' ZJBMSCPY='" + z + "/cpy' '" QRV_REGION_TEST_BUILD "/bin/qrvpcmnd' " + args);
  }
  void make_store() {
    const RunResult r = run_shell("cd '" + inst_.zjdir() + "/start' && env -u ZJMODP '" QRV_REGION_TEST_BUILD
                                  "/bin/qrvpsdfc'");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // The stored lines of `mapset`, read through the handler.
  std::vector<std::string> stored(const std::string& mapset) {
    std::vector<std::string> out;
    const std::string store = tools::sdf_store_path(inst_.zjdir());
    uint8_t rec[tools::kSdfRecordLength] = {};
    rfh::ControlBlock cb;
    rfh::set_name(&cb, store.c_str(), store.size());
    cb.record_area = rec;
    rfh::call(rfh::kOpenInput, &cb);
    // A store that cannot be opened also gives an empty list, so an emptiness check means
    // something only after make_store has succeeded.
    if (!rfh::status_is(cb, "00")) return out;
    rfh::call(rfh::kStartNotLess, &cb);  // from the lowest key
    // The comma expression reads the next record and then tests the status of that read, so the
    // end of the file ends the loop. The first test catches a failed start, before any read is
    // tried.
    while (rfh::status_is(cb, "00") && (rfh::call(rfh::kReadNext, &cb), rfh::status_is(cb, "00"))) {
      std::string name(reinterpret_cast<char*>(rec), 8);
      // A prefix match: "" accepts every record, which the refusal test uses to ask whether
      // anything at all is stored, and "MSET1" would accept MSET10 as well.
      if (name.substr(0, mapset.size()) != mapset) continue;
      // The text follows a 12-byte key, 8 bytes of blank-padded mapset name and 4 of line number.
      std::string line(reinterpret_cast<char*>(rec) + 12, 80);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    rfh::call(rfh::kClose, &cb);
    return out;
  }
  // Writes the records directly, so that BMSGEN can be tested where qrvpbms is not built. The
  // copies are not bounded: a mapset name may have at most 8 characters and a line at most 80.
  void store_lines(const std::string& mapset, const std::vector<std::string>& lines) {
    const std::string store = tools::sdf_store_path(inst_.zjdir());
    uint8_t rec[tools::kSdfRecordLength];
    rfh::ControlBlock cb;
    rfh::set_name(&cb, store.c_str(), store.size());
    cb.record_area = rec;
    rfh::call(rfh::kOpenInputOutput, &cb);
    ASSERT_TRUE(rfh::status_is(cb, "00"));
    for (uint32_t n = 1; n <= lines.size(); ++n) {
      // Blanks go in first, so a short name and a short line are padded; the line number is then
      // laid over bytes 8 to 11.
      std::memset(rec, ' ', sizeof rec);
      std::memcpy(rec, mapset.data(), mapset.size());
      store_be32(rec + 8, n);
      std::memcpy(rec + 12, lines[n - 1].data(), lines[n - 1].size());
      rfh::set_current_length(&cb, sizeof rec);
      rfh::call(rfh::kWrite, &cb);
      ASSERT_TRUE(rfh::status_is(cb, "00")) << rfh::status_of(cb);
    }
    // Committed before the close, because the program that reads these lines opens the store in a
    // process of its own.
    rfh::call(rfh::kCommit, &cb);
    rfh::call(rfh::kClose, &cb);
  }
  static bool pbms_built() { return std::filesystem::exists(QRV_REGION_TEST_BUILD "/bin/qrvpbms"); }

  // The same region that SetUp names as DEVREGION in devel.cfg.
  Installation inst_{"R1"};
};

bool has(const RunResult& r, const std::string& s) { return r.output.find(s) != std::string::npos; }

// None of these requests gets as far as running qrvpbms, so the test does not need it built. Names
// with a slash are refused before the store is looked at, NOSUCH has no stored lines, and
// nosuch.bms cannot be read.
TEST_F(Msdf, RefusalsStoreAndWriteNothing) {
  RunResult r = run("BMSIN mset1.bms");
  EXPECT_EQ(r.exit_code, 12) << r.output;
  EXPECT_TRUE(has(r, "SDF database not found; run qrvpsdfc\n")) << r.output;
  make_store();
  for (const char* args : {"BMSIN ../mset1.bms", "BMSIN src/mset1.bms", "MAPGEN NOSUCH", "BMSGEN NOSUCH",
                           "BMSIN nosuch.bms"}) {
    SCOPED_TRACE(args);
    r = run(args);
    EXPECT_EQ(r.exit_code, 8) << r.output;
  }
  EXPECT_TRUE(stored("").empty());
  EXPECT_FALSE(std::filesystem::exists(src("NOSUCH.bms")));
}

TEST_F(Msdf, BmsgenWritesTheStoredLinesOnce) {
  make_store();
  const std::vector<std::string> lines = {"MSET2    QRVMSD TYPE=MAP", "         QRVMSD TYPE=FINAL"};
  store_lines("MSET2", lines);
  // QRVMSDF uses the operand as it receives it, for the key as well as the file name, so finding
  // MSET2 here shows that the name was upper-cased on the way to it.
  RunResult r = run("BMSGEN mset2");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(file_text(src("MSET2.bms")), lines[0] + "\n" + lines[1] + "\n");
  // The file of the first run makes the exclusive create fail, which gives 8 and leaves its text
  // as it was.
  r = run("BMSGEN MSET2");
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_EQ(file_text(src("MSET2.bms")), lines[0] + "\n" + lines[1] + "\n");
}

TEST_F(Msdf, ImportGenerateAndRegenerateWithTheMacroImport) {
  if (!pbms_built()) GTEST_SKIP() << "qrvpbms is not built";
  make_store();
  RunResult r = run("BMSINA mset1.bms");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string mst = inst_.zjdir() + "/mst/MSET1.MST";
  ASSERT_TRUE(std::filesystem::exists(mst)) << r.output;
  EXPECT_FALSE(std::filesystem::is_empty(inst_.zjdir() + "/cpy"));
  EXPECT_EQ(stored("MSET1").size(), 7u);
  const std::string first = file_text(mst);
  // With the load module gone, MAPGEN has to build it again from the stored lines, and the result
  // must match the first one byte for byte.
  std::filesystem::remove(mst);
  r = run("MAPGEN mset1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(file_text(mst), first);

  // The label BAD1 gets the source past the check for a mapset name, so the refusal comes from the
  // /T run, which precedes opening the store.
  std::ofstream(src("bad.bms")) << "BAD1     QRVMSD TYPE=MAP,NOSUCH=1\n         QRVMSD TYPE=FINAL\n";
  r = run("BMSIN bad.bms");
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_TRUE(has(r, "Error trail file created (.trl)")) << r.output;
  EXPECT_TRUE(stored("BAD1").empty());
}

}  // namespace
}  // namespace qrv
