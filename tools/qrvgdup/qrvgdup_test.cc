// qrvgdup as a program in a private installation: which dataset it lists, where the list
// file goes, its parameter errors and exit codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/qrvgdump/dump_records.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

using testing_region::file_text;
using testing_region::Installation;
using testing_region::run_program;
using testing_region::RunResult;

// A dataset holding one area whose bytes are `mark`.
void write_dataset(const std::string& path, const std::string& mark) {
  dump::DatasetBuilder b;
  // Shows up as 12/27/26 and 12:00:00.00 in the start line that the listing test looks for.
  b.start(1, 12000000, 261227);
  // The marks are 8 characters long and fit in one dump line, so each appears whole right after
  // the "<".
  b.area(0xFD, 0x30000000, mark.data(), mark.size());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.bytes().data()), static_cast<std::streamsize>(b.bytes().size()));
}

// Gives the region's dump, its auxiliary trace and the default region's dump a different mark
// each, so the output alone tells which dataset was read.
class Gdup : public ::testing::Test {
 protected:
  void SetUp() override {
    write_dataset(inst_.region_files() + "/qrvdumpa.rec", "REGIONR1");
    write_dataset(inst_.region_files() + "/qrvauxta.rec", "AUXTRACE");
    write_dataset(inst_.zjdir() + "/files/sys/qrvdumpa.rec", "DEFAULTR");
    char buf[4096];
    start_ = ::getcwd(buf, sizeof buf);
  }
  // The list file's name in the start directory, which tests running at once share.
  std::string list_name() const { return "OUT" + std::to_string(::getpid()) + ".LST"; }
  // The start directory lies outside the installation, so the list file is removed here; for a
  // test that wrote none, remove does nothing.
  void TearDown() override { std::filesystem::remove(start_ + "/" + list_name()); }
  RunResult run(const std::vector<std::string>& words) { return run_program("qrvgdup", words); }

  Installation inst_{"R1"};
  std::string start_;
};

bool has(const RunResult& r, const std::string& s) { return r.output.find(s) != std::string::npos; }

// Without a word the region is the installation's R1, while "/r" with an empty name turns to the
// default region. The aux word is taken in either case.
TEST_F(Gdup, ListsTheDatasetOfTheRegionNamed) {
  struct Case {
    std::vector<std::string> words;
    std::string mark;
  } cases[] = {{{}, "<REGIONR1"}, {{"/rR1"}, "<REGIONR1"}, {{"/r"}, "<DEFAULTR"},
               {{"AUX"}, "<AUXTRACE"}, {{"aux"}, "<AUXTRACE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
    const RunResult r = run(c.words);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r, c.mark)) << r.output;
    EXPECT_TRUE(has(r, "Start of storage dump         Date: 12/27/26(mm/dd/yy)  Time: 12:00:00.00\n"))
        << r.output;
    EXPECT_TRUE(has(r, "Dump/Trace format complete.\n")) << r.output;
    EXPECT_FALSE(has(r, " \n")) << "a console line with trailing blanks";
  }
}

// A valid word beside "/h" changes nothing: one stopping word is enough for exit 8, before a
// dataset is opened.
TEST_F(Gdup, UsageAndParameterErrorsReadNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {{{"/h", "/rR1"}, "ZJ dump/trace format utility."},
               {{"auxx"}, "ZJ command parameter error: auxx"},
               {{"a"}, "ZJ command parameter error: a"},
               {{"/x"}, "ZJ command parameter error: /x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    const RunResult r = run(c.words);
    EXPECT_EQ(r.exit_code, 8) << r.output;
    EXPECT_TRUE(has(r, c.shown)) << r.output;
    EXPECT_FALSE(has(r, "format complete")) << r.output;
  }
  const RunResult u = run({"/h"});
  EXPECT_TRUE(has(u, " Optional parameters:\n      /r{region-name}  ZJ region name\n"
                     "      /f{file-name}    Output list file name\n      aux              format aux trace\n"))
      << u.output;
}

// The console run is the reference. The file must hold the same lines, only with "\r\n" as their
// end, and nothing may reach the console meanwhile.
TEST_F(Gdup, ListFileInTheStartDirectoryOrTheConsole) {
  const RunResult console = run({});
  // A relative name counts from the directory the program was started in, which it notes before
  // its set-up steps.
  RunResult r = run({"/f" + list_name()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  std::string listed = file_text(start_ + "/" + list_name());
  std::string plain;
  for (char c : listed)
    if (c != '\r') plain += c;
  EXPECT_EQ(plain, console.output);
  EXPECT_NE(listed.find("\r\n"), std::string::npos);

  // A list file that cannot be opened sends the lines to the console, and the exit code stays 0.
  r = run({"/f" + start_ + "/no/such/dir/OUT.LST"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, console.output);
}

TEST_F(Gdup, MissingOrDamagedDatasetsEndFour) {
  std::filesystem::remove(inst_.region_files() + "/qrvdumpa.rec");
  RunResult r = run({});
  EXPECT_EQ(r.exit_code, 4) << r.output;
  // The whole output is compared: a missing dataset ends the run before the completion line.
  EXPECT_EQ(r.output, "Dump/Trace dataset not found.\n");

  write_dataset(inst_.region_files() + "/qrvdumpa.rec", std::string(100, 'X'));
  // The 100 data bytes and the records before them make the file longer than 100, so this cuts the
  // dataset short. The error line and the completion line both follow, and the exit code keeps the
  // error.
  std::filesystem::resize_file(inst_.region_files() + "/qrvdumpa.rec", 100);
  r = run({});
  EXPECT_EQ(r.exit_code, 4) << r.output;
  EXPECT_TRUE(has(r, "Dump/Trace dataset read error, status 30.\nDump/Trace format complete.\n")) << r.output;
}

}  // namespace
}  // namespace qrv
