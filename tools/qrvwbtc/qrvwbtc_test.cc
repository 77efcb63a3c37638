// qrvwbtc in a private installation, over fixture tables of the earlier product: the export
// file read back record by record through the record file handler, the records added to the
// resource-definition file and installed into a region from it, and the severities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "global/tmp/tmp_service.h"
#include "outside/rdinstall/rdinstall.h"
#include "outside/rdinstall/rdtable.h"
#include "outside/rdinstall/tmp_sink.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/bytes/bytes.h"
#include "platform/rfh/rfh.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using namespace qrv::rd;
using testing_region::Installation;
using testing_region::run_shell;
using testing_region::RunResult;

// The digits differ from row to row and column to column, so a field that lands in the wrong place
// shows up. The comment and the blank line check that such lines are skipped, and Q stands for an
// organisation the conversion does not know.
const char* kFct =
    "# name f9 f13 f17 f20 org dsname [base]\n"
    "FILEK 001 002 003 Y K DATA.K\n"
    "\n"
    "FILEE 011 012 013 N E DATA.E\n"
    "FILER 021 022 023 Y R DATA.R\n"
    "FILEA 031 032 033 N A DATA.A FILEK\n"
    "FILEQ 041 042 043 Y Q DATA.Q\n";
const char* kPct = "TRN1 PROG1\n";
// 4660 is 0x1234 and 258 is 0x0102, numbers whose two bytes differ, so a wrong byte order cannot
// pass.
const char* kDct = "QUE1 E 4660 7 OUT.DAT\nQUE2 I 1 258 IN.DAT\n";

class Wbtc : public ::testing::Test {
 protected:
  // Also called directly by the Severities test to put the tables back between cases, so it must
  // be able to run again over existing directories.
  void SetUp() override {
    fs::create_directories(ctl_);
    fs::create_directories(start_);
    table("fct.txt", kFct);
    table("pct.txt", kPct);
    table("dct.txt", kDct);
    ::setenv("VOSKCTL", ctl_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VOSKCTL"); }

  void table(const std::string& name, const std::string& text) { std::ofstream(ctl_ + "/" + name) << text; }

  // qrvwbtc in the start directory, `input` on its standard input.
  RunResult run(const std::string& words, const std::string& input = "") {
    // The exit code is that of qrvwbtc, the last command of the pipe. The words are left unquoted
    // for the shell to split, while the input stands in single quotes and so must not contain one.
    return run_shell("cd '" + start_ + "' && printf '%s' '" + input + "' | '" + QRV_BUILD_DIR + "/bin/qrvwbtc' " + words);
  }

  // The records of an export file: kind byte and data, as the handler reads them.
  static std::vector<std::string> read_export(const std::string& path) {
    std::vector<std::string> out;
    rfh::ControlBlock cb{};
    // One kind byte and up to 1812 bytes of data, the same maximum the program sets when it
    // writes.
    uint8_t area[1813];
    rfh::set_name(&cb, path.c_str(), path.size());
    cb.organisation = rfh::kLineSequential;
    cb.record_area = area;
    rfh::set_max_length(&cb, sizeof area);
    rfh::call(rfh::kOpenInput, &cb);
    // A file that cannot be opened gives an empty list, so tests notice it by the number of
    // records.
    if (!rfh::status_is(cb, rfh::kOk)) return out;
    for (;;) {
      rfh::call(rfh::kReadNext, &cb);
      if (!rfh::status_is(cb, rfh::kOk)) break;
      out.emplace_back(reinterpret_cast<const char*>(area), rfh::current_length(cb));
    }
    rfh::call(rfh::kClose, &cb);
    return out;
  }

  // ZJRDTP stays set for the programs started afterwards. A failed assertion here leaves just this
  // helper, and the calling test goes on.
  void system_definition_file(const std::vector<install::TableRecord>& records = {}) {
    ::setenv("ZJRDTP", (inst_.zjdir() + "/files/sys").c_str(), 1);
    ASSERT_EQ(install::write_definition_file(records), "");
  }

  // Must stay ahead of ctl_ and start_, whose initialisers use it; members are initialised in the
  // order of declaration.
  Installation inst_{"R1"};
  std::string ctl_ = inst_.zjdir() + "/ctl";
  std::string start_ = inst_.zjdir() + "/start";
};

// Positions in the checks count from the start of the definition record; the added 1 steps over
// the kind byte.
uint8_t at(const std::string& rec, size_t pos) { return static_cast<uint8_t>(rec[1 + pos]); }
std::string text_at(const std::string& rec, size_t pos, size_t n) { return rec.substr(1 + pos, n); }

TEST_F(Wbtc, ExportFileRecordByRecord) {
  RunResult r = run("/a /ef");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* name : {"FILEK", "FILEE", "FILER", "FILEA", "FILEQ", "TRN1", "QUE1", "QUE2"})
    EXPECT_NE(r.output.find(std::string(name) + " exported\n"), std::string::npos) << name << r.output;
  std::vector<std::string> recs = read_export(start_ + "/WBTMIGR.EXP");
  // The header, the group, five files, one transaction and two queues.
  ASSERT_EQ(recs.size(), 10u);
  // Kind 0, then 17 zero bytes and version 3, high byte first, 20 bytes in all. The explicit
  // length is needed because the version begins with a NUL.
  const std::string header = std::string(18, '\0') + std::string("\0\3", 2);
  EXPECT_EQ(recs[0], header);
  ASSERT_EQ(recs[1].size(), 83u);
  EXPECT_EQ(recs[1][0], 1);
  // The group name fills its 8 bytes, so the record type, 1 for a group, follows it directly.
  EXPECT_EQ(text_at(recs[1], 0, 9), std::string("WBTGROUP\1"));
  EXPECT_EQ(text_at(recs[1], 17, 19), "WBT Migration Group");

  struct File {
    const char* name;
    uint8_t org;
    const char* base;
  } files[] = {{"FILEK", 0, ""}, {"FILEE", 1, ""}, {"FILER", 2, ""}, {"FILEA", 3, "FILEK   "}, {"FILEQ", 0, ""}};
  // Row i of the file table is record 2 + i, after the header and the group. The expected digits
  // are worked out from i: row 2, FILER, has 021, 022 and 023.
  for (size_t i = 0; i < 5; ++i) {
    const std::string& f = recs[2 + i];
    ASSERT_EQ(f.size(), 410u) << i;
    EXPECT_EQ(at(f, 8), kFile);
    EXPECT_EQ(text_at(f, 9, 8), (std::string(files[i].name) + "   "));
    EXPECT_EQ(at(f, 106), files[i].org) << files[i].name;
    if (*files[i].base) {
      EXPECT_EQ(text_at(f, 85, 8), files[i].base);
    }
    const std::string n = std::to_string(i);
    // The first column of the table is expected at 96 and the second at 93, which pins down the
    // crossing of these two fields in file_definition().
    EXPECT_EQ(text_at(f, 96, 3), "0" + n + "1");
    EXPECT_EQ(text_at(f, 93, 3), "0" + n + "2");
    EXPECT_EQ(text_at(f, 99, 3), "0" + n + "3");
    EXPECT_EQ(at(f, 104), i % 2 == 0 ? 'Y' : 'N');
    EXPECT_EQ(load_be16(reinterpret_cast<const uint8_t*>(f.data()) + 1 + 77), 1);
    for (size_t p : {110, 115, 117}) EXPECT_EQ(at(f, p), 1) << p;
    // Bytes the conversion does not set must be zero, which they owe to begin() clearing the
    // record.
    for (size_t p : {102, 103, 105, 107, 108, 109, 111, 112, 114, 116, 118}) EXPECT_EQ(at(f, p), 0) << p;
    EXPECT_EQ(at(f, 401), 3);
    EXPECT_EQ(text_at(f, 404, 2), "AA");
    // Six characters such as DATA.K and 249 blanks fill the field of 255.
    EXPECT_EQ(text_at(f, 119, 255), (std::string("DATA.") + "KERAQ"[i]) + std::string(249, ' '));
  }
  const std::string& t = recs[7];
  ASSERT_EQ(t.size(), 122u);
  EXPECT_EQ(at(t, 8), kTransaction);
  EXPECT_EQ(text_at(t, 9, 8), "TRN1    ");
  EXPECT_EQ(text_at(t, 81, 8), "PROG1   ");
  EXPECT_EQ(at(t, 120), 1);
  EXPECT_EQ(at(t, 106), 0x80);  // key 1
  const std::string& q1 = recs[8];
  const std::string& q2 = recs[9];
  ASSERT_EQ(q1.size(), 393u);
  EXPECT_EQ(text_at(q1, 9, 8), "QUE1    ");
  EXPECT_EQ(at(q1, 117), 1);
  EXPECT_EQ(at(q1, 81), 1);  // extrapartition
  EXPECT_EQ(at(q1, 114), 0x12);
  EXPECT_EQ(at(q1, 115), 0x34);
  EXPECT_EQ(at(q1, 112), 0);
  EXPECT_EQ(at(q1, 113), 7);
  EXPECT_EQ(at(q1, 116), 1);
  EXPECT_EQ(text_at(q1, 118, 8), "OUT.DAT ");
  EXPECT_EQ(at(q2, 117), 0);
  EXPECT_EQ(at(q2, 81), 0);
  // 258 is 1 * 256 + 2, so the two bytes are 1 and 2, high byte first.
  EXPECT_EQ(at(q2, 112), 1);
  EXPECT_EQ(at(q2, 113), 2);
}

TEST_F(Wbtc, DirectToTheDefinitionFileAndIntoARegion) {
  // The record with the key WBT lists WBTGROUP as its one group. The installation at the end of
  // the test starts from this record and finds the migrated definitions through it.
  system_definition_file({{install::sit_key("WBT"), [](uint8_t* r) {
                             set_be16(as<SitRec>(r).group_count, 1);
                             set_text(as<SitRec>(r).groups[0], "WBTGROUP");
                           }, {}, {}}});
  RunResult r = run("/a /ed");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Direct to PXL resource definition file"), std::string::npos);
  {
    RdClient rd;
    ASSERT_EQ(rd.call(kOpenRead), kDone);
    EXPECT_EQ(rd.call(kReadKey, install::record_key("WBTGROUP", kFile, "FILEA")), kDone);
    EXPECT_EQ(rd.area()[106], 3);
    EXPECT_EQ(rd.call(kReadKey, install::record_key("WBTGROUP", kTransaction, "TRN1")), kDone);
    EXPECT_EQ(rd.call(kReadKey, install::record_key("WBTGROUP", kTdQueue, "QUE1")), kDone);
    EXPECT_EQ(rd.area()[114], 0x12);
    // Ends this client's use of the file before the second run opens it for update.
    rd.finish();
  }
  // The same records are already there, so every write is turned down as a duplicate. These are
  // warnings, and the run carries on through all nine records and ends with 4.
  RunResult again = run("/a /ed");
  EXPECT_EQ(again.exit_code, 4) << again.output;
  size_t duplicates = 0;
  // Stepping p by one after a match makes the next search start beyond it, otherwise the same
  // match would be found for ever.
  for (size_t p = 0; (p = again.output.find("Duplicate record", p)) != std::string::npos; ++p) ++duplicates;
  EXPECT_EQ(duplicates, 9u) << again.output;  // the group and the eight definitions

  RegionParameters params;
  params.system_id = "QRV1";
  params.region_name = "WBTTEST";
  RegionFixture region(params);
  ASSERT_TRUE(region.ok()) << region.error();
  install::TmpSink sink(tmp_service);
  install::InstallResult in = install::install_definitions({"WBT", "QRV1"}, sink);
  ASSERT_TRUE(in.ok) << (in.messages.empty() ? "" : in.messages.back());
  EXPECT_EQ(in.groups, std::vector<std::string>{"WBTGROUP"});
  // Five files, one transaction and two queues; the group record itself is not counted.
  EXPECT_EQ(in.installed, 8u);
  ::unsetenv("ZJRDTP");
}

// Without words no table and no destination is chosen. The group is still announced, but no file
// appears in the start directory.
TEST_F(Wbtc, NoWordsWriteNothing) {
  RunResult r = run("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Exporting resource definitions\n\nAdding group:WBTGROUP\n");
  EXPECT_TRUE(fs::is_empty(start_));
}

// Bad lines come in several forms: F3 has five fields where seven or eight are needed, 65536 is
// one more than two bytes hold, and EE is too wide for a one-character field. Entries ahead of the
// bad line are still exported. A read error in the file table ends with 8, one in the destination
// table with 4.
TEST_F(Wbtc, Severities) {
  struct Case {
    std::string words, table, text;  // a table file replaced by `text` ("-": removed)
    int exit_code;
    std::vector<std::string> says;
  } cases[] = {
      {"/f /x /ef", "", "", 4, {"Command parameter error: /x", "FILEK exported"}},
      {"/a /ef", "fct.txt", "-", 8, {"Error opening WBT FCT file.", "TRN1 exported", "QUE2 exported"}},
      {"/a /ef", "dct.txt", "-", 4, {"Error opening WBT DCT file.", "FILEQ exported"}},
      {"/a /ef", "pct.txt", "# none\n", 4, {"No WBT PCT records found."}},
      {"/f /ef", "fct.txt", "F1 1 2 3 Y K D1\nF2 1 2 3 Y K D2\nF3 1 2 3 Y\nF4 1 2 3 Y K D4\n", 8,
       {"F1 exported", "F2 exported", "Error reading WBT FCT records."}},
      {"/d /ef", "dct.txt", "Q1 E 65536 1 D\n", 4, {"Error reading WBT DCT records."}},
      {"/d /ef", "dct.txt", "Q1 E 1 1 D\nQ2 EE 1 1 D\n", 4, {"Q1 exported", "Error reading WBT DCT records."}},
      {"/p /ef /o" + inst_.zjdir() + "/no/such/x.exp", "", "", 4, {"Error exporting record header\nStatus = 35\n"}},
      {"/gmygroup /oMigr.Exp /p /ef", "", "", 0, {"Adding group:MYGROUP", "Export output file: Migr.Exp", "TRN1 exported"}},
  };
  for (const Case& c : cases) {
    // Writes all three tables afresh, since the case before may have replaced or removed one.
    SetUp();
    if (c.text == "-") fs::remove(ctl_ + "/" + c.table);
    else if (!c.table.empty()) table(c.table, c.text);
    // An export file left by the case before would bring up the overwrite question. With no input
    // to answer it, the run would be abandoned. The last case's file stays for the checks after
    // the loop.
    for (const auto& e : fs::directory_iterator(start_)) fs::remove(e.path());
    RunResult r = run(c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.words << " " << c.table << "\n" << r.output;
    for (const std::string& s : c.says) {
      EXPECT_NE(r.output.find(s), std::string::npos) << c.words << " " << c.table << "\n" << r.output;
    }
  }
  EXPECT_TRUE(fs::exists(start_ + "/Migr.Exp"));
  // Record 1 is the group record, and its name starts right after the kind byte. The group is in
  // upper case although it was typed in lower case, while the file name above kept its case.
  EXPECT_EQ(read_export(start_ + "/Migr.Exp").at(1).substr(1, 8), "MYGROUP ");
}

TEST_F(Wbtc, AnExistingExportFileIsReplacedOnlyAfterY) {
  std::ofstream(start_ + "/WBTMIGR.EXP") << "earlier\n";
  // A refusal, an empty line and end of input must all leave the old file untouched.
  for (const char* answer : {"n\n", "\n", ""}) {
    RunResult r = run("/p /ef", answer);
    EXPECT_EQ(r.exit_code, 4) << r.output;
    EXPECT_NE(r.output.find("WBT migration file already exists\nOverwrite (Y/N)?\nExport abandoned.\n"),
              std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("TRN1"), std::string::npos);
    EXPECT_EQ(read_file(start_ + "/WBTMIGR.EXP"), "earlier\n");
  }
  RunResult r = run("/p /ef", "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The header, the group and TRN1; nothing of the earlier content is left.
  EXPECT_EQ(read_export(start_ + "/WBTMIGR.EXP").size(), 3u);
}

}  // namespace
}  // namespace qrv
