// qrvzplt as the program list table task of a task process on a real region: the programs
// of each phase linked in order from the installed table's type-12 record, and "PLTM" when
// the table is not installed or not readable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/rdinstall/rdtable.h"
#include "platform/loader/loader.h"
#include "task/qrvevosk/harness_process.h"
#include "task/testing/harness.h"

namespace qrv {
namespace {

// Sets up a task process on a region where table QRVPLTT1 is installed and chosen by the suffix.
// The table's record is not written here: a test does that with write_table, so installation and
// record can be made to fail separately.
class PltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrvzplt_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZJDIR", dir_.c_str(), 1);
    ::setenv("ZJRDTP", dir_.c_str(), 1);
    ::setenv("ZJTRANP", QRV_BUILD_DIR "/test/taskmods;" QRV_BUILD_DIR "/lib", 1);
    ::setenv("TC_MARKS", (dir_ + "/marks").c_str(), 1);
    for (const char* p : {"TC_PROGA", "TC_PROGB", "TC_PROGC"}) ::unsetenv(p);
    hp_ = std::make_unique<HarnessProcess>(
        std::initializer_list<const char*>{"QRVEEXIN", "QRVESYNC"});
    ASSERT_TRUE(hp_->ok()) << hp_->error();
    h_ = &hp_->harness();
    p_ = &hp_->process();
    for (const char* prog : {"PROGA", "PROGB", "PROGC"}) h_->define_program(prog);
    // The table QRVPLTT1 of group PLTG.
    ProgramEntry e{};
    e.header.type = kTypeProgram;
    std::memcpy(e.name, "QRVPLTT1", 8);
    // The kind that read_table demands of an installed table; the group below becomes part of the
    // key under which the record is read.
    e.kind = 3;
    std::memcpy(e.remote_or_group, "PLTG    ", 8);
    TmpRequest t{};
    t.entry = &e;
    t.function = kTmpPrograms;
    t.operation = kOpAdd;
    h_->vector().anchor->kj_tmp(&t);
    ASSERT_EQ(t.result, kTmpDone);
    // The same offset at which the program reads the suffix; T1 completes the table name QRVPLTT1.
    std::memcpy(reinterpret_cast<uint8_t*>(vector_area(h_->vector())) + 0x13a, "T1", 2);
  }
  void TearDown() override {
    // The process goes before the directory that its environment points to.
    hp_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Takes the entries as one string, 9 characters each: the phase, then the name padded with
  // blanks to eight. A name padded wrongly would shift all entries after it.
  void write_table(const std::string& entries) {
    std::vector<install::TableRecord> t = {
        {install::group_key("PLTG"), {}, {}, {}},
        {install::record_key("PLTG", rd::kPlt, "T1"),
         [entries](uint8_t* r) { std::memcpy(r + rd::kPltEntriesPos, entries.data(), entries.size()); },
         {}, {}},
    };
    ASSERT_EQ(install::write_definition_file(t), "");
  }

  // Gives the names of the programs started so far, in order, from the marks file. The file is not
  // emptied between runs, so the list grows within a test; when no file exists the list is empty.
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/marks");
    for (std::string l; std::getline(in, l);) {
      if (l.find(":start") != std::string::npos) out.push_back(l.substr(0, l.find(':')));
    }
    return out;
  }

  // Runs one phase after resetting the task, so a test can run several in a row, even after an
  // abend. True does not mean a normal end: the abend tests get true as well and look at
  // task_state for the outcome.
  bool run(const char* phase) {
    h_->vector().rollback = 0;
    p_->syncpoint();
    p_->task_reset(1);
    return p_->plt_task(phase);
  }

  std::string dir_;
  std::unique_ptr<HarnessProcess> hp_;
  TaskHarness* h_ = nullptr;
  TaskProcess* p_ = nullptr;
};

TEST_F(PltTest, EachPhaseLinksItsProgramsInOrder) {
  write_table("1PROGB   2PROGC   1PROGA   SPROGC   ");
  ASSERT_TRUE(run("PIP1"));
  EXPECT_EQ(p_->task_state(), kTaskNormal);
  EXPECT_EQ(starts(), (std::vector<std::string>{"PROGB", "PROGA"}));
  ASSERT_TRUE(run("SDP2"));
  // PROGC appears once, from its S entry: its entry for phase 2 was passed over in the PIP1 run.
  EXPECT_EQ(starts(), (std::vector<std::string>{"PROGB", "PROGA", "PROGC"}));
  EXPECT_TRUE(hp_->messages.empty()) << hp_->messages[0];
}

TEST_F(PltTest, TheListEndsAtABlankPhase) {
  // The middle entry is nine blanks, so PROGB is not reached although its phase matches.
  write_table(std::string("2PROGA   ") + "         " + "2PROGB   ");
  ASSERT_TRUE(run("PIP2"));
  EXPECT_EQ(starts(), (std::vector<std::string>{"PROGA"}));
}

TEST_F(PltTest, NoSuffixRunsNothing) {
  write_table("1PROGA   ");
  // The table holds a program for this phase, so an empty list must come from the suffix. The zero
  // suffix needs its length given, or the string would end at the first zero byte.
  for (const std::string& suffix : {std::string("  "), std::string("NO"), std::string("\0\0", 2)}) {
    std::memcpy(reinterpret_cast<uint8_t*>(vector_area(h_->vector())) + 0x13a, suffix.data(), 2);
    ASSERT_TRUE(run("PIP1"));
    EXPECT_EQ(p_->task_state(), kTaskNormal);
  }
  EXPECT_TRUE(starts().empty());
}

TEST_F(PltTest, ATableNotInstalledOrNotReadableAbends) {
  write_table("1PROGA   ");
  // No table QRVPLTT9 was added, so the search for the installed table fails before a record is
  // read.
  std::memcpy(reinterpret_cast<uint8_t*>(vector_area(h_->vector())) + 0x13a, "T9", 2);
  ASSERT_TRUE(run("PIP1"));
  EXPECT_EQ(p_->task_state(), kTaskAbnormal);
  std::memcpy(reinterpret_cast<uint8_t*>(vector_area(h_->vector())) + 0x13a, "T1", 2);
  // With T1 back the table is found again, and it is now the reading of its record that fails.
  std::filesystem::remove(dir_ + "/qrvdrdat");
  ASSERT_TRUE(run("PIP2"));
  EXPECT_EQ(p_->task_state(), kTaskAbnormal);
  EXPECT_TRUE(starts().empty());
  ASSERT_EQ(hp_->messages.size(), 2u);
  EXPECT_EQ(hp_->messages[0].substr(0, 21), "KC0001 CSMT PIP1|PLTM");
  EXPECT_EQ(hp_->messages[1].substr(0, 21), "KC0001 CSMT PIP2|PLTM");
}

TEST_F(PltTest, AnUnknownProgramAbendsThroughTheLink) {
  write_table("1PROGA   1NOSUCH  1PROGB   ");
  ASSERT_TRUE(run("PIP1"));
  EXPECT_EQ(p_->task_state(), kTaskAbnormal);
  // PROGA has already run when the link to NOSUCH fails. The program then returns at once, so
  // PROGB is never started.
  EXPECT_EQ(starts(), (std::vector<std::string>{"PROGA"}));
  ASSERT_EQ(hp_->messages.size(), 1u);
  // The comparison stops after the phase name and leaves the abend code open, as it comes from the
  // link and not from this program.
  EXPECT_EQ(hp_->messages[0].substr(0, 16), "KC0001 CSMT PIP1");
}

}  // namespace
}  // namespace qrv
