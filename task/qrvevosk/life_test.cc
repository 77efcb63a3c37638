// The life of a task process on a real region, in this process: the start-up phase, work
// taken from the region through KJ_GREQ request 3 (scheduled through KJ_SCHD), the stop
// element, the shutdown phase, and the start refused without the program list table program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "global/schd/schedule.h"
#include "global/records/schedule_request.h"
#include "task/qrvevosk/harness_process.h"
#include "task/records/eib_fields.h"

namespace qrv {
namespace {

// Gives each test its own directory, named by ZJDIR and also holding the marks file. The region is
// made by start() rather than SetUp(), because a test chooses whether the program list table
// program can be found.
class LifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/qrvevosk_life.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZJDIR", dir_.c_str(), 1);
    ::setenv("TC_MARKS", (dir_ + "/marks").c_str(), 1);
    ::setenv("TC_PROGB", "abend ZZ01", 1);
    ::unsetenv("TC_PROGA");
  }
  void TearDown() override {
    // The harness and its region are taken down before their directory is removed.
    hp_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The second directory on ZJTRANP is what makes the program list table program available;
  // without it the start is refused.
  void start(bool with_plt) {
    ::setenv("ZJTRANP",
             with_plt ? QRV_BUILD_DIR "/test/taskmods;" QRV_BUILD_DIR "/lib"
                      : QRV_BUILD_DIR "/test/taskmods",
             1);
    hp_ = std::make_unique<HarnessProcess>(
        std::initializer_list<const char*>{"QRVEEXIN", "QRVESYNC"});
    ASSERT_TRUE(hp_->ok()) << hp_->error();
    TaskHarness& h = hp_->harness();
    h.vector().anchor->kj_schd = schedule_service;
    std::memcpy(reinterpret_cast<uint8_t*>(vector_area(h.vector())) + 0x13a, "NO", 2);
    h.define_program("PROGA");
    h.define_program("PROGB");
    h.define_transaction("TST1", "PROGA");
    h.define_transaction("TAB1", "PROGB");
  }

  // Four bytes are always copied, so a shorter name must be padded; the stop element passes four
  // blanks.
  void schedule(const char* transaction, uint8_t kind = kScheduleStart) {
    ScheduleRequest r{};
    std::memcpy(r.transaction, transaction, 4);
    r.kind = kind;
    ASSERT_EQ(schedule_service(&r), 0);
  }

  // Reduces a line such as "PROGA:start 1" to "PROGA", in the order written. A missing marks file
  // gives an empty list, as when no program ran.
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/marks");
    for (std::string l; std::getline(in, l);) {
      if (l.find(":start") != std::string::npos) out.push_back(l.substr(0, l.find(':')));
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<HarnessProcess> hp_;
};

TEST_F(LifeTest, RunsScheduledWorkUntilAStopElement) {
  start(true);
  schedule("TST1");
  schedule("TAB1");
  schedule("TST1");
  // Queued before the life begins, since run_region_life works in this thread and needs the stop
  // element to come back.
  schedule("    ", kScheduleStop);
  RegionArea* area = vector_area(hp_->vector());
  EXPECT_EQ(hp_->process().run_region_life(11), 0);
  EXPECT_EQ(starts(), (std::vector<std::string>{"PROGA", "PROGB", "PROGA"}));
  // TC_PROGB makes PROGB abend with ZZ01, which yields this one message; the PROGA start after it
  // shows that the loop survives a task's abend.
  EXPECT_EQ(hp_->messages, (std::vector<std::string>{"KC0001 CSMT TAB1|ZZ01| (USER ABEND)"}));
  EXPECT_EQ(area->region_state, kStateRunning);
  EXPECT_TRUE(hp_->process().end_of_loop());
}

TEST_F(LifeTest, TheFirstProcessSetsAStartingRegionRunning) {
  start(true);
  RegionArea* area = vector_area(hp_->vector());
  area->region_state = kStateStarting;
  schedule("    ", kScheduleStop);
  EXPECT_EQ(hp_->process().run_region_life(11), 0);
  EXPECT_EQ(area->region_state, kStateRunning);
}

TEST_F(LifeTest, AnotherProcessLeavesTheRegionStateAlone) {
  start(true);
  RegionArea* area = vector_area(hp_->vector());
  area->region_state = kStateStarting;
  schedule("    ", kScheduleStop);
  // The argument is the connect response: 11 lets the process move a starting region to running,
  // while 0 leaves the state as it is.
  EXPECT_EQ(hp_->process().run_region_life(0), 0);
  EXPECT_EQ(area->region_state, kStateStarting);
}

TEST_F(LifeTest, WithoutTheProgramListTableProgramTheRegionEnds) {
  start(false);
  RegionArea* area = vector_area(hp_->vector());
  EXPECT_EQ(hp_->process().run_region_life(11), 1);
  EXPECT_EQ(area->region_state, kStateEnded);
  // The destination is blank: six characters of id, a space, four blanks and a space, with no
  // inserts.
  EXPECT_EQ(hp_->messages, (std::vector<std::string>{"KC0002      "}));
  EXPECT_TRUE(starts().empty());
}

// A process that serves exactly one inbound conversation: one task when the accept works,
// none when it fails; then the loop ends.
TEST_F(LifeTest, ASingleConversationProcessRunsOneCycle) {
  for (bool accepts : {true, false}) {
    start(true);
    // Static because the terminal block keeps a pointer into it during the run, and the substitute
    // below uses it without capturing it.
    static std::string stream;
    // A 3270 input stream: the Enter key's byte, two bytes of cursor address, then the transaction
    // code.
    stream = "\x7D\x40\x40TTM1";
    // A terminal transaction: security key 1, which a terminal without keys holds.
    TransactionEntry e{};
    e.header.type = kTypeTransaction;
    std::memcpy(e.id, "TTM1", 4);
    std::memcpy(e.program, "PROGA   ", 8);
    e.default_keys[0] = 0x80;
    TmpRequest t{};
    t.entry = &e;
    t.function = kTmpTransactions;
    t.operation = kOpAdd;
    hp_->vector().anchor->kj_tmp(&t);
    ASSERT_EQ(t.result, kTmpDone);
    static bool accept;
    accept = accepts;
    HarnessProcess* hp = hp_.get();
    // Reports the outcome through EIBRESP alone and returns 0 either way; only an accepted
    // conversation supplies request bytes.
    hp_->harness().record_slot(Slot::Srv62, [hp](void*) {
      set_eib_resp(&hp->harness().eib(), accept ? 0 : 1);
      std::memcpy(hp->vector().pc.start_code, "S ", 2);  // as for a routed attach
      if (accept) {
        hp->terminal().request = reinterpret_cast<uint8_t*>(stream.data());
        hp->terminal().request_length = static_cast<uint32_t>(stream.size());
      }
      return 0;
    });
    // The start code as the task's terminal side sees it at the task's start.
    static std::string start_code;
    start_code.clear();
    hp_->harness().record_slot(Slot::Bmsti, [hp](void*) {
      start_code.assign(hp->vector().pc.start_code, 2);
      return 0;
    });
    hp_->harness().block().requester_class = kClassSingleTransaction;
    // No stop element is queued here: the single-transaction class set above ends the loop after
    // one accept, even a failed one.
    EXPECT_EQ(hp_->process().run_region_life(0), 0);
    int accepts_asked = 0;
    for (const auto& c : hp_->harness().slot_calls()) accepts_asked += c.slot == Slot::Srv62;
    EXPECT_EQ(accepts_asked, 1) << (hp_->messages.empty() ? "" : hp_->messages[0]);
    EXPECT_EQ(hp_->vector().request_62, 1);
    EXPECT_EQ(hp_->harness().block().requester_class, kClassTaskProcess);
    EXPECT_EQ(starts(), accepts ? std::vector<std::string>{"PROGA"} : std::vector<std::string>{});
    if (accepts) {
      EXPECT_EQ(start_code, "S ") << "the service's start code";
    }
    hp_->terminal().request = nullptr;
    hp_->terminal().request_length = 0;
    hp_.reset();
    // starts() reads the whole file, so the PROGA of the accepted pass would otherwise show up in
    // the refused one, which expects none.
    std::filesystem::remove(dir_ + "/marks");
  }
}

}  // namespace
}  // namespace qrv
