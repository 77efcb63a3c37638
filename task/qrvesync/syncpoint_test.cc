// The syncpoint on a real region with real recoverable files: commit and rollback over the
// record file handler, the participants (the stubs of test/syncstubs), the report, and
// what the syncpoint releases from the task's storage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "global/schd/schedule.h"
#include "global/storage.h"
#include "global/records/tmp_records.h"
#include "global/records/conversation_block.h"
#include "global/calls/msgblock.h"
#include "platform/loader/loader.h"
#include "platform/rfh/test_support.h"
#include "global/records/file_definition.h"
#include "resource/filectl/fc_records.h"
#include "global/records/schedule_request.h"
#include "task/qrvepctc/pctc.h"
#include "task/qrvesync/participants.h"
#include "task/qrvesync/syncpoint.h"
#include "task/records/dispatcher.h"
#include "task/records/eib_fields.h"
#include "task/testing/harness.h"
#include "global/records/terminal_block.h"

namespace qrv {
namespace {

using rfh::testing::Block;
using rfh::testing::TempDir;

// Receives the lines of note(); it is not owned, and null drops them. SetUp points it at the
// fixture's log_, and the table test redirects it to collect the SQL notes apart.
std::vector<std::string>* g_log = nullptr;

void note(const std::string& line) {
  if (g_log != nullptr) g_log->push_back(line);
}

// The process's handler, noting each operation; it can refuse phase one (its status then
// reports the unit of work unusable once).
class NotingFiles final : public SyncFiles {
 public:
  // The real handler runs phase one even when it is to be refused; the refusal shows only in the
  // next status().
  void operation(uint16_t code) override {
    handler_files().operation(code);
    if (code == rfh::kPhaseOne && refuse_phase_one) refused_ = true;
  }
  // The refusal is reported once. Phase two asks for the status again after its rollback, and a
  // second non-zero answer would change sync_failure from 2 to 1 and the message from SP0011 to
  // SP0010.
  int32_t status() override {
    if (refused_) {
      refused_ = false;
      return 1;
    }
    return handler_files().status();
  }
  bool refuse_phase_one = false;

 private:
  bool refused_ = false;
};

uint8_t g_sqlca_code = 0;
int32_t sql_start(uint8_t*, uint8_t*, uint8_t* sqlca) {
  store_be32(sqlca + offsetof(sqlapi_sqlca, sqlcode), g_sqlca_code);
  return 0;
}
// The arguments after the code are ignored, so a test sees just which operation was asked for: the
// table expects 21 for commit and 28 for rollback.
int32_t sql_call_value(uint16_t code, uint16_t, uint16_t, uint16_t, uint8_t*) {
  note("SQL " + std::to_string(code));
  return 0;
}
int32_t sql_stop(uint8_t*) { return 0; }

class SyncTest : public ::testing::Test {
 protected:
  // The environment variables outlive a test within the process, so those that steer the stubs are
  // cleared here and the log is moved to this test's own directory.
  void SetUp() override {
    g_log = &log_;
    ::setenv("ZJSTUBLOG", (dir_.at("stub.log")).c_str(), 1);
    ::unsetenv("QRVUSYNC_FLAGS");
    ::unsetenv("QRVUSYNC_REFUSE");
    ::unsetenv("QRVUSYNC_NOEXIT");
    ::unsetenv("KJIMSCDB_RESULT");
    ::unsetenv("ZJMODP");
    // Eight-byte records keyed on their first four bytes: in K001base the key is K001 and the data
    // is base.
    for (const char* f : {"filea", "fileb"}) {
      ASSERT_EQ(rfh::testing::create_file(dir_.at(f), rfh::kIndexed, 8, 8, {0, 4}), "00");
    }
  }
  // log_ dies with the fixture, so the global must not keep pointing at it.
  void TearDown() override { g_log = nullptr; }

  // The harness's task process with the syncpoint over `files`; the stubs present or not.
  void start(bool stubs) {
    // Set before initialise() looks for qrvusync; without it the stubs are not found and the
    // participants count as missing.
    if (stubs) ::setenv("ZJMODP", QRV_BUILD_DIR "/test/syncstubs", 1);
    h_ = std::make_unique<TaskHarness>();
    ASSERT_TRUE(h_->ok()) << h_->error();
    // Without a request block on the anchor, conversations() and task_storage() return at once and
    // nothing would be released.
    v().anchor->blocks = &h_->block();
    v().anchor->kj_schd = schedule_service;
    h_->record_slot(Slot::Bmssy, [](void*) { note("BMSSY"); return 0; });
    h_->record_slot(Slot::Msgsr, [this](void* arg) {
      auto* m = static_cast<msg::MsgBlock*>(arg);
      message_ = std::string(m->letters, 2) + std::string(m->number, 4);
      note("MSG " + message_);
      return 0;
    });
    sync_ = std::make_unique<Syncpoint>(&v(), &files_);
    sync_->initialise([](void**) { return 0; });
    std::memset(v().eib->eibtrnid, 'T', 4);
    a_ = std::make_unique<Block>(dir_.at("filea"), rfh::kIndexed, 8);
    b_ = std::make_unique<Block>(dir_.at("fileb"), rfh::kIndexed, 8);
    ASSERT_EQ(a_->open(), "00");
    ASSERT_EQ(b_->open(), "00");
    ASSERT_EQ(a_->put("K001base").op(rfh::kWrite), "00");
    ASSERT_EQ(b_->put("K001base").op(rfh::kWrite), "00");
    // The base records are committed without the exit.
    const uint8_t flags = v().exit_flags;
    // With the flags at 0 neither phase calls the exit, so the baseline commit cannot depend on
    // it; the saved flags return for the test proper.
    v().exit_flags = 0;
    v().rollback = 0;
    sync_->take();
    v().exit_flags = flags;
    log_.clear();
  }

  ExecVector& v() { return h_->vector(); }

  // Both files changed in the unit of work.
  void change() {
    ASSERT_EQ(a_->put("K001new1").op(rfh::kRewrite), "00");
    ASSERT_EQ(b_->put("K001new2").op(rfh::kRewrite), "00");
    ASSERT_EQ(a_->put("K002addd").op(rfh::kWrite), "00");
  }
  // "kept" when both changes stand, "backed" when both files are as before.
  std::string files_state() {
    // Gives the record on status 00 and the bare status otherwise, so a K002 that was never
    // committed reads as 23.
    auto read = [](Block& b, const char* key) {
      b.key_at(0, key);
      std::string st = b.op(rfh::kReadRandom);
      return st == "00" ? b.record() : st;
    };
    const std::string ra = read(*a_, "K001"), rb = read(*b_, "K001"), rc = read(*a_, "K002");
    if (ra == "K001new1" && rb == "K001new2" && rc == "K002addd") return "kept";
    if (ra == "K001base" && rb == "K001base" && rc == "23") return "backed";
    // A mixture of old and new is returned as it was read, for example K001new1/K001base/23, and
    // so fails the comparison with its values in view.
    return ra + "/" + rb + "/" + rc;
  }

  // Everything noted: the stubs' lines and ours, in the order of the calls.
  std::vector<std::string> calls() {
    // Reads the stub log alone; the test's own lines appear in it only when they were written with
    // note_to_stub_log(). A log that cannot be opened gives an empty list.
    std::vector<std::string> stub_lines;
    std::ifstream in(dir_.at("stub.log"));
    for (std::string line; std::getline(in, line);) stub_lines.push_back(line);
    return stub_lines;
  }

public:
  std::string message_;

 protected:
  TempDir dir_;
  std::vector<std::string> log_;
  NotingFiles files_;
  std::unique_ptr<TaskHarness> h_;
  // Declared after files_ and h_ because it keeps pointers into both; members are destroyed in
  // reverse order, so it goes before them.
  std::unique_ptr<Syncpoint> sync_;
  std::unique_ptr<Block> a_, b_;
};

// The stubs write to their own file; to see one order, the test's own notes go there too.
void note_to_stub_log(const std::string& line) {
  // The path is looked up per call, as each fixture has its own directory. Opening for append and
  // closing at once puts the line after what is already in the file.
  const char* path = std::getenv("ZJSTUBLOG");
  std::ofstream(path, std::ios::app) << line << "\n";
}

struct Case {
  const char* name;
  bool stubs;
  const char* exit_flags;      // QRVUSYNC_FLAGS, null: unset
  bool exit_refuses;
  bool no_exit;
  // Reads as function:result. 3:8 makes function 3, the phase-one question, return 8, while the
  // other functions succeed.
  const char* db_result;       // KJIMSCDB_RESULT
  uint8_t participant;         // region +0x12d
  uint8_t kind;                // region +0x12c
  bool sql_slots;
  bool refuse_phase_one;
  uint8_t request;             // rollback request at entry
  std::vector<std::string> order;
  uint32_t resp;
  const char* message;         // "" none
  const char* state;           // "kept" or "backed"
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SyncTable : public SyncTest, public ::testing::WithParamInterface<Case> {};

// Starts a region, changes both files, then runs one take() with the participants of the case and
// compares the calls, the response, the message, the abend fields and the files themselves.
TEST_P(SyncTable, CommitsOrBacksOutEveryParticipant) {
  const Case& c = GetParam();
  if (c.exit_flags != nullptr) ::setenv("QRVUSYNC_FLAGS", c.exit_flags, 1);
  if (c.no_exit) ::setenv("QRVUSYNC_NOEXIT", "1", 1);
  if (c.db_result != nullptr) ::setenv("KJIMSCDB_RESULT", c.db_result, 1);
  start(c.stubs);
  if (c.exit_refuses) ::setenv("QRVUSYNC_REFUSE", "1", 1);
  RegionArea* area = vector_area(v());
  if (c.sql_slots) {
    v().slots[static_cast<int>(Slot::Sqlgstrt)] = reinterpret_cast<vosk_proc>(&sql_start);
    v().slots[static_cast<int>(Slot::Sqlgcall)] = reinterpret_cast<vosk_proc>(&sql_call_value);
    v().slots[static_cast<int>(Slot::Sqlgstop)] = reinterpret_cast<vosk_proc>(&sql_stop);
  }
  change();
  // Lines written during start() go, so that the expected order begins with the take() under test.
  std::remove(dir_.at("stub.log").c_str());
  g_log = nullptr;
  // Our notes join the stubs' file so that one order shows.
  static SyncTable* self;
  // The pointer is static and shared by the cases, so it is set anew each time; an old value would
  // name a fixture that is gone.
  self = this;
  h_->record_slot(Slot::Bmssy, [](void*) { note_to_stub_log("BMSSY"); return 0; });
  h_->record_slot(Slot::Msgsr, [](void* arg) {
    auto* m = static_cast<msg::MsgBlock*>(arg);
    self->message_ = std::string(m->letters, 2) + std::string(m->number, 4);
    note_to_stub_log("MSG " + self->message_);
    return 0;
  });
  // Logs before passing on, so RFH FF07 stands ahead of what later participants write. status()
  // leaves no line, and shared-unit requests would take the default route of SyncFiles.
  struct Forward final : SyncFiles {
    NotingFiles* inner;
    void operation(uint16_t code) override {
      char t[16];
      std::snprintf(t, sizeof t, "RFH %04X", code);
      note_to_stub_log(t);
      inner->operation(code);
    }
    int32_t status() override { return inner->status(); }
  } forward;
  forward.inner = &files_;
  std::vector<std::string> sql_notes;
  // sql_call_value() writes through g_log, so its lines land in this separate list and not in the
  // stub log.
  g_log = &sql_notes;
  files_.refuse_phase_one = c.refuse_phase_one;
  // A second Syncpoint on the same vector needs no initialise(): the exit slot and flags live in
  // the vector, where start() left them.
  Syncpoint sync(&v(), &forward);
  // Set only now, because start() commits too and would otherwise call these participants.
  area->database_participant = c.participant;
  area->database_kind = c.kind;
  v().rollback = c.request;
  v().task_end_sync = 0;
  // A response of 82 can then come only from this syncpoint.
  set_eib_resp(v().eib, 0);
  sync.take();
  area->database_participant = 0;
  area->database_kind = 0;

  std::vector<std::string> order = calls();
  // databases() runs before the last BMSSY, yet SQL 21 is listed after it because the two lists
  // are joined here.
  for (const std::string& s : sql_notes) order.push_back(s);
  EXPECT_EQ(order, c.order);
  EXPECT_EQ(eib_resp(v().eib), c.resp);
  EXPECT_EQ(message_, c.message);
  EXPECT_EQ(std::string(v().abend_code, 4) == "EXIF", *c.message != '\0');
  if (*c.message != '\0') {
    EXPECT_EQ(v().abend_status, kAbendSystem);
    EXPECT_EQ(std::memcmp(v().pc.transaction, "\xFF\xFF\xFF\xFF", 4), 0);
  }
  EXPECT_EQ(files_state(), c.state);
}

// BMSSY appears twice: once from failure_report() and once from take() itself.
const std::vector<std::string> kRefused = {"RFH FF07", "RFH FADD", "MSG SP0011", "BMSSY", "BMSSY"};

// Flag 0x20 brings the exit into phase one and 0x40 into phase two, so 0x60 on a commit logs EXIT
// 2 0 and then EXIT 0 0; the first digit follows rollback at that moment. In DatabaseFailsCommit
// the participant returns 12 to function 4, after RFH FF08 has run: the files stay kept, the
// response stays 0 and the message is SP0010. In DatabaseRefusesPhaseOne 8 comes back from
// function 3, before the files commit, hence FADD, response 82 and SP0011.
INSTANTIATE_TEST_SUITE_P(
    Syncpoint, SyncTable,
    ::testing::Values(
        Case{"NoParticipants", false, nullptr, false, false, nullptr, 0, 0, false, false, 0,
             {"RFH FF07", "RFH FF08", "BMSSY"}, 0, "", "kept"},
        Case{"HandlerRefusesPhaseOne", false, nullptr, false, false, nullptr, 0, 0, false, true, 0,
             kRefused, 82, "SP0011", "backed"},
        Case{"DatabaseRefusesPhaseOne", true, nullptr, false, false, "3:8", 1, 0, false, false, 0,
             {"RFH FF07", "KJIMSCDB 3", "RFH FADD", "KJIMSCDB 5", "MSG SP0011", "BMSSY", "BMSSY",
              "KJIMSCDB 6"},
             82, "SP0011", "backed"},
        Case{"ExitRefusesCommit", true, "0x20", true, false, nullptr, 0, 0, false, false, 0,
             {"RFH FF07", "EXIT 2 0", "RFH FADD", "MSG SP0011", "BMSSY", "BMSSY"}, 82, "SP0011",
             "backed"},
        Case{"RollbackRunsNoPhaseOne", true, "0x60", false, false, nullptr, 0, 0, false, false, 1,
             {"EXIT 1 0", "RFH FADD", "BMSSY"}, 0, "", "backed"},
        Case{"RollbackWithoutPhaseTwoFlag", true, "0x20", false, false, nullptr, 0, 0, false, false,
             1, {"RFH FADD", "BMSSY"}, 0, "", "backed"},
        Case{"CommitThroughEveryParticipant", true, "0x60", false, false, nullptr, 1, 1, false,
             false, 0,
             {"RFH FF07", "KJIMSCDB 3", "EXIT 2 0", "EXIT 0 0", "RFH FF08", "KJIMSCDB 4",
              "XDB00IMS COMMIT  ", "BMSSY", "KJIMSCDB 6"},
             0, "", "kept"},
        Case{"DatabaseFailsCommit", true, nullptr, false, false, "4:12", 1, 0, false, false, 0,
             {"RFH FF07", "KJIMSCDB 3", "RFH FF08", "KJIMSCDB 4", "MSG SP0010", "BMSSY", "BMSSY",
              "KJIMSCDB 6"},
             0, "SP0010", "kept"},
        Case{"DatabaseFailsRollback", true, nullptr, false, false, "5:8", 1, 0, false, false, 1,
             {"RFH FADD", "KJIMSCDB 5", "MSG SP0013", "BMSSY", "BMSSY", "KJIMSCDB 6"}, 0, "SP0013",
             "backed"},
        Case{"ImsRollsBack", true, nullptr, false, false, nullptr, 0, 1, false, false, 1,
             {"RFH FADD", "XDB00IMS ROLLBACK", "BMSSY"}, 0, "", "backed"},
        // A configured participant that is not there never counts as success.
        Case{"MissingDatabaseParticipant", false, nullptr, false, false, nullptr, 1, 0, false,
             false, 0, kRefused, 82, "SP0011", "backed"},
        Case{"MissingIms", false, nullptr, false, false, nullptr, 0, 1, false, false, 0,
             {"RFH FF07", "RFH FF08", "MSG SP0010", "BMSSY", "BMSSY"}, 0, "SP0010", "kept"},
        Case{"FlagsWithoutExit", true, "0x20", false, true, nullptr, 0, 0, false, false, 0,
             kRefused, 82, "SP0011", "backed"},
        Case{"MissingSqlEntries", false, nullptr, false, false, nullptr, 0, 6, false, false, 0,
             {"RFH FF07", "RFH FF08", "MSG SP0010", "BMSSY", "BMSSY"}, 0, "SP0010", "kept"},
        // Kind 4 follows the request at entry, kinds 5 to 8 the outcome of phase one.
        Case{"Kind4FollowsTheRequest", false, nullptr, false, false, nullptr, 0, 4, true, true, 0,
             {"RFH FF07", "RFH FADD", "MSG SP0011", "BMSSY", "BMSSY", "SQL 21"}, 82, "SP0011",
             "backed"},
        Case{"Kind6FollowsPhaseOne", false, nullptr, false, false, nullptr, 0, 6, true, true, 0,
             {"RFH FF07", "RFH FADD", "MSG SP0011", "BMSSY", "BMSSY", "SQL 28"}, 82, "SP0011",
             "backed"},
        Case{"Kind7Commits", false, nullptr, false, false, nullptr, 0, 7, true, false, 0,
             {"RFH FF07", "RFH FF08", "BMSSY", "SQL 21"}, 0, "", "kept"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Goes through the loaded module and not a Syncpoint made by the test, so the entry in the Syncp
// slot works on the module's own instance.
TEST_F(SyncTest, ModuleRegistersAndInstallsTheUserExit) {
  ::setenv("QRVUSYNC_FLAGS", "0x40", 1);
  ::setenv("ZJMODP", QRV_BUILD_DIR "/test/syncstubs", 1);
  TaskHarness h;
  ASSERT_TRUE(h.ok()) << h.error();
  h.vector().anchor->blocks = &h.block();
  CallPin pin;
  ASSERT_TRUE(loader().enter("QRVESYNC", &pin).ok());
  EXPECT_EQ(reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&h.vector()), 0);
  ASSERT_NE(slot<Slot::Syncp>(h.vector()), nullptr);
  EXPECT_EQ(h.vector().exit_flags, 0x40);
  EXPECT_NE(h.vector().slots[static_cast<int>(Slot::UserExit)], nullptr);
  Block a(dir_.at("filea"), rfh::kIndexed, 8);
  ASSERT_EQ(a.open(), "00");
  ASSERT_EQ(a.put("K009done").op(rfh::kWrite), "00");
  h.vector().rollback = 0;
  h.vector().task_end_sync = 1;
  slot<Slot::Syncp>(h.vector())(nullptr);
  // take() resets the request, so the next syncpoint counts as one within the task unless the flag
  // is set again.
  EXPECT_EQ(h.vector().task_end_sync, 0);
  // Flag 0x40 leaves phase one without the exit, so it is logged once, with rollback 0 and task
  // end 1.
  EXPECT_EQ(calls(), (std::vector<std::string>{"QRVUSYNC", "EXIT 0 1"}));
  // Committed: a rollback now changes nothing.
  h.vector().rollback = 1;
  // If the first call had left K009done uncommitted, this rollback would remove it and the read
  // would give 23.
  slot<Slot::Syncp>(h.vector())(nullptr);
  a.key_at(0, "K009");
  EXPECT_EQ(a.op(rfh::kReadRandom), "00");
}

TEST_F(SyncTest, WithoutQrvusyncThereIsNoUserExit) {
  TaskHarness h;
  ASSERT_TRUE(h.ok()) << h.error();
  // Non-zero beforehand, so the final 0 proves that initialise() cleared the flags and did not
  // merely find them clear.
  h.vector().exit_flags = 0xE0;
  Syncpoint s(&h.vector());
  EXPECT_EQ(s.initialise([](void**) { return 0; }), 0);
  EXPECT_EQ(h.vector().exit_flags, 0);
}

// Counts the schedule elements for `transaction` anywhere work can wait.
int scheduled(RegionArea* area, Pcb* own, const char* transaction) {
  int n = 0;
  auto count = [&](ElementHeader* e) {
    for (; e != nullptr; e = e->link.get()) {
      if (std::memcmp(reinterpret_cast<uint8_t*>(e) + 8, transaction, 4) == 0) ++n;
    }
  };
  count(area->general_queue.get());
  count(area->bound_queue.get());
  count(area->schedule_chain.get());
  count(own->elements.get());
  for (Pcb* p = area->task_chain.get(); p != nullptr;
       p = reinterpret_cast<Pcb*>(p->header.link.get())) {
    // The caller's own elements were counted above, and its block may be on the task chain too;
    // skipping it keeps them from being counted twice.
    if (p != own) count(p->elements.get());
  }
  return n;
}

void* deferred(GlobalRequestBlock* block, uint8_t cls, const char* transaction) {
  auto* data = static_cast<uint8_t*>(task_get(block, kScheduleRequestLength, cls));
  std::memset(data, 0, kScheduleRequestLength);
  // X'C3' holds the request after its own header; X'F5' is the request, header and all.
  uint8_t* request = cls == kTypeDeferredTrigger ? data : data - 8;
  // For a trigger the name lands at data + 8 and for a start at data + 0, which is offset 8 of the
  // request in both.
  std::memcpy(request + 8, transaction, 4);
  return data;
}

TEST_F(SyncTest, DeferredStartsGoOnlyWithACommitAndAreFreedAlways) {
  start(false);
  GlobalRequestBlock* block = &h_->block();
  RegionArea* area = vector_area(v());
  // Rollback goes first, then commit, with different names, so the counts at the end tell which
  // round scheduled what.
  for (uint8_t request : {1, 0}) {
    deferred(block, kTypeDeferredTrigger, request == 0 ? "DTC1" : "RTC1");
    deferred(block, kTypeDeferredStart, request == 0 ? "DTF1" : "RTF1");
    v().rollback = request;
    v().task_end_sync = 0;
    sync_->take();
    // Empty although this is no task end: these two classes are freed in both outcomes.
    EXPECT_EQ(block->task_storage, nullptr) << "request " << int(request);
  }
  EXPECT_EQ(scheduled(area, block->pcb, "RTC1"), 0);
  EXPECT_EQ(scheduled(area, block->pcb, "RTF1"), 0);
  EXPECT_EQ(scheduled(area, block->pcb, "DTC1"), 1);
  EXPECT_EQ(scheduled(area, block->pcb, "DTF1"), 1);
}

TEST_F(SyncTest, UnitOfWorkEnqueuesGoAtEverySyncpointTaskEnqueuesAtTheTaskEnd) {
  start(false);
  GlobalRequestAnchor* anchor = v().anchor;
  auto enq = [&](const char* name, uint8_t op) {
    TmpRequest r{};
    r.entry = const_cast<char*>(name);
    r.key_class = 4;
    r.operation = op;
    r.function = kTmpEnqueue;
    anchor->kj_tmp(&r);
    return r.result;
  };
  auto records = [&] {
    int n = 0;
    task_for_each(&h_->block(), [&](TaskStorage* b) { n += b->header.type == kTypeEnqueueRecord; });
    return n;
  };
  ASSERT_EQ(enq("UOW1", kOpEnqUow), kTmpDone);
  ASSERT_EQ(enq("TSK1", kOpEnqTask), kTmpDone);
  ASSERT_EQ(records(), 2);
  v().rollback = 0;
  v().task_end_sync = 0;
  sync_->take();
  // The record with mode 0 was dequeued; the one made by kOpEnqTask stays until the task end.
  EXPECT_EQ(records(), 1);
  v().task_end_sync = 1;
  sync_->take();
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(h_->block().task_storage, nullptr);
}

// A participant component that frees other elements of the chain, and one that keeps its
// element by changing the class.
uint8_t* g_victim = nullptr;
int g_component_calls = 0;
int32_t freeing_component(void* element) {
  ++g_component_calls;
  if (g_victim != nullptr) task_free(current_harness()->vector().anchor->blocks, g_victim);
  // Cleared after the free, so a second call would not free the same block again.
  g_victim = nullptr;
  static_cast<uint8_t*>(element)[0] = 0xA5;  // no longer X'A6': the component keeps it
  return 0;
}

TEST_F(SyncTest, ParticipantElementsAreDispatchedAndAChainChangedUnderTheWalkIsSafe) {
  start(false);
  GlobalRequestBlock* block = &h_->block();
  set_slot<Slot::Fcpin>(v(), freeing_component);
  // Newest first: the participant element is walked before the victim.
  g_victim = static_cast<uint8_t*>(task_get(block, 16, 0x99));
  auto* kept = static_cast<uint8_t*>(task_get(block, 24, 0xA8));
  kept[1] = kComponentFiles;  // element +0x09
  auto* unknown = static_cast<uint8_t*>(task_get(block, 24, 0xA8));
  unknown[1] = 0x07;          // no such component: freed as still X'A6'
  v().rollback = 0;
  v().task_end_sync = 0;
  // The walk meets unknown, kept and the victim in that order from its snapshot. Handling kept
  // frees the victim, and on_chain() then prevents the stale pointer from being read.
  sync_->take();
  EXPECT_EQ(g_component_calls, 1);
  int left = 0;
  task_for_each(block, [&](TaskStorage* b) {
    ++left;
    EXPECT_EQ(b->data(), kept);
    EXPECT_EQ(b->header.type, 0xA5);
  });
  // A block of class 0x99 is not freed by a syncpoint within the task, so the victim's absence is
  // the component's work.
  EXPECT_EQ(left, 1);
}

TEST_F(SyncTest, TaskEndFreesEverythingButThePendingElements) {
  start(false);
  GlobalRequestBlock* block = &h_->block();
  TerminalBlock tb;
  block->terminal = &tb;
  auto* pending = static_cast<uint8_t*>(task_get(block, kPendingLinkSize + 52, kTypeScheduleCopy));
  std::memset(pending, 0, kPendingLinkSize + 52);
  // The terminal points past the link; pending_blocks() steps back by kPendingLinkSize to the
  // block's data address, and that match is what spares this block.
  tb.pending_element = pending + kPendingLinkSize;
  auto* comm = static_cast<uint8_t*>(task_get(block, 32, 0xCC));
  // release() compares this pointer with the data address of the block it frees, and on a match
  // clears both the pointer and its length.
  tb.comm_area = comm;
  tb.comm_length = 32;
  auto* request = static_cast<uint8_t*>(task_get(block, 40, 0xD3));
  tb.request = request;
  tb.request_length = 40;
  task_get(block, 330, 0xC4);
  v().rollback = 1;
  v().task_end_sync = 1;
  sync_->take();
  int left = 0;
  task_for_each(block, [&](TaskStorage* b) {
    ++left;
    EXPECT_EQ(b->data(), pending);
  });
  EXPECT_EQ(left, 1);
  EXPECT_EQ(tb.pending_element, pending + kPendingLinkSize);
  EXPECT_EQ(tb.comm_area, nullptr);
  EXPECT_EQ(tb.comm_length, 0u);
  EXPECT_EQ(tb.request, nullptr);
  EXPECT_EQ(tb.request_length, 0u);
  // tb is a local, so the block must let go of it before the test returns. The pending element is
  // then freed explicitly, since the syncpoint left it.
  block->terminal = nullptr;
  task_free_all(block);
}

TEST_F(SyncTest, ConversationsAreHandedOnUnlessInbound) {
  start(false);
  GlobalRequestBlock* block = &h_->block();
  h_->record_slot(Slot::Syncx);
  const uint32_t n = sizeof(ConversationBlock) - sizeof(ElementHeader);
  auto* live = static_cast<uint8_t*>(task_get(block, n, kTypeConversation));
  auto* inbound = static_cast<uint8_t*>(task_get(block, n, kTypeConversation));
  std::memset(live, 0, n);
  std::memset(inbound, 0, n);
  reinterpret_cast<ConversationBlock*>(task_header(inbound))->conversation_type = 2;
  // A session pointer whose third byte is 2 does not make a conversation inbound.
  reinterpret_cast<ConversationBlock*>(task_header(live))->session =
      reinterpret_cast<SessionEntry*>(uintptr_t{0x020000});
  h_->clear_slot_calls();
  v().rollback = 0;
  v().task_end_sync = 0;
  sync_->take();
  ASSERT_EQ(h_->slot_calls().size(), 2u);  // KJXBMSSY, then the live conversation
  int syncx = 0;
  for (const auto& c : h_->slot_calls()) {
    if (c.slot == Slot::Syncx) {
      ++syncx;
      EXPECT_EQ(c.arg, live - 8);
    }
  }
  EXPECT_EQ(syncx, 1);
}

TEST_F(SyncTest, FilePositionsAndLocksAreForgottenAndTheTaskEndDropsItsBlocks) {
  start(false);
  uint8_t buffer[8];
  fc::TaskRequestBlock browse{}, held{};
  held.next = &browse;
  held.held_buffer = buffer;
  held.locate_buffer = buffer;
  held.record_position = 9;
  held.state = fc::kHeld;
  browse.kind = fc::kBrowseBlock;
  browse.equal_start = 1;
  browse.state = fc::kForward;
  // Not among the fields that file_entries() resets, so it has to read 3 afterwards.
  browse.browse_id = 3;
  ProcessFileEntry entry;
  entry.request_chain = &held;
  entry.modified = 1;
  entry.lock_count = 2;
  // entry is a local put in place of the process's chain; the saved pointer goes back at the end
  // so that nothing walks it later.
  void* saved = v().anchor->tmp_chain;
  v().anchor->tmp_chain = &entry;
  v().rollback = 0;
  v().task_end_sync = 0;
  sync_->take();
  EXPECT_EQ(entry.request_chain, &held);
  for (fc::TaskRequestBlock* b : {&held, &browse}) {
    EXPECT_EQ(b->held_buffer, nullptr);
    EXPECT_EQ(b->locate_buffer, nullptr);
    EXPECT_EQ(b->record_position, 0u);
    EXPECT_EQ(b->state, fc::kIdle);
    EXPECT_EQ(b->equal_start, 0);
  }
  EXPECT_EQ(browse.browse_id, 3);
  EXPECT_EQ(entry.modified, 0);
  EXPECT_EQ(entry.lock_count, 0);
  EXPECT_EQ(std::memcmp(entry.last_positioner, "\xFF\xFF\xFF\xFF", 4), 0);
  v().task_end_sync = 1;
  sync_->take();
  EXPECT_EQ(entry.request_chain, nullptr);
  v().anchor->tmp_chain = saved;
}

// A table program loaded by the task: its hold goes at the task end, and with the last use
// the loaded copy goes back to the region; a program loaded with HOLD stays.
TEST_F(SyncTest, ProgramHoldsAreReleasedAtTheTaskEnd) {
  start(false);
  GlobalRequestAnchor* anchor = v().anchor;
  // Builds the state of a loaded table program: a program entry, region storage for its image, a
  // use count of 1 and a hold block with the eight-byte name.
  auto loaded = [&](const char* name, uint8_t state) {
    ProgramEntry e{};
    e.header.type = kTypeProgram;
    std::memcpy(e.name, name, 8);
    e.kind = 1;
    TmpRequest r{};
    r.entry = &e;
    r.function = kTmpPrograms;
    r.operation = kOpAdd;
    anchor->kj_tmp(&r);
    // The entry is read back from the request after the add, because the changes below must reach
    // the entry in the table and not the local e.
    auto* p = static_cast<ProgramEntry*>(r.entry);
    StorageRequest sr{};
    sr.length.set(64 + 8);
    sr.type = 0xE2;
    anchor->kj_scpget(&sr);
    // The image address lies past the eight-byte header; release_hold() subtracts the header again
    // before it frees the storage.
    set_image_address(p, sr.address.raw() + 8);
    set_use_count(p, 1);
    set_load_state(p, state);
    std::memcpy(task_get(&h_->block(), 8, 0xA7), name, 8);
    return p;
  };
  ProgramEntry* plain = loaded("TABLE1  ", kLoaded);
  ProgramEntry* held = loaded("TABLE2  ", kHeld);
  RegionArea* area = vector_area(v());
  v().rollback = 0;
  v().task_end_sync = 0;
  sync_->take();
  EXPECT_EQ(use_count(plain), 1);  // a syncpoint within the task keeps the holds
  const uint32_t free_before = free_region_bytes(area);
  v().task_end_sync = 1;
  sync_->take();
  EXPECT_EQ(use_count(plain), 0);
  EXPECT_EQ(load_state(plain), kNotLoaded);
  EXPECT_EQ(image_address(plain), 0u);
  EXPECT_GT(free_region_bytes(area), free_before);
  // The count falls to 0 here too, but release_hold() frees the image only in state kLoaded, so a
  // kHeld one keeps its address.
  EXPECT_EQ(use_count(held), 0);
  EXPECT_EQ(load_state(held), kHeld);
  EXPECT_NE(image_address(held), 0u);
  EXPECT_EQ(h_->block().task_storage, nullptr);
  EXPECT_EQ(check_region_storage(area), "");
}

TEST_F(SyncTest, ReportOfFailureTwelve) {
  start(false);
  Syncpoint s(&v(), &files_);
  s.report_failure_12();
  EXPECT_EQ(message_, "SP0012");
  EXPECT_EQ(std::string(v().abend_code, 4), "EXIF");
  EXPECT_EQ(v().abend_message, 12);
}

// --- One unit of work with partner regions ---------------------------------------------------

struct PartnerCase {
  const char* name;
  int mirrors;                    // conversations to RB01, RC01, RD01 in this order
  uint8_t request;                // rollback request at entry
  // 1 is answered, 0 no answer and 2 a rollback; flows 0 and 4 take no entry from this list.
  std::vector<uint8_t> answers;   // KJXSYNCX's answers to the flows with an id, in order
                                  // (then: answered)
  std::vector<std::string> flows; // "<flow>:<partner>" in the order sent
  uint32_t resp;
  const char* message;
  const char* state;              // "kept", "backed" or "doubt"
  uint32_t decisions;             // commit records left under the unit id
  bool legacy = false;            // an exit that does not read the flow field
};

void PrintTo(const PartnerCase& c, std::ostream* os) { *os << c.name; }

class PartnerTable : public SyncTest, public ::testing::WithParamInterface<PartnerCase> {};

// Gives the block up to three conversations, records the flows that reach KJXSYNCX while feeding
// back the answers of the case, then checks the files, the response and the units left in the
// handler.
TEST_P(PartnerTable, PartnersPrepareOneDecidesThenTheOutcome) {
  const PartnerCase& c = GetParam();
  start(false);
  change();
  GlobalRequestBlock* block = &h_->block();
  const char* ids[] = {"RB01", "RC01", "RD01"};
  ConnectionEntry connections[3] = {};
  // Allocating the last partner first leaves RB01 at the head, so the partners are met in the
  // order of ids.
  for (int i = c.mirrors - 1; i >= 0; --i) {  // the chain runs newest first
    std::memcpy(connections[i].base.id, ids[i], 4);
    auto* data = static_cast<uint8_t*>(
        task_get(block, sizeof(ConversationBlock) - sizeof(ElementHeader), kTypeConversation));
    auto* conv = reinterpret_cast<ConversationBlock*>(data - sizeof(ElementHeader));
    std::memset(data, 0, sizeof(ConversationBlock) - sizeof(ElementHeader));
    std::memcpy(conv->partner_transaction, "\xC3\xE5\xD4\xC9", 4);  // CVMI
    conv->state = 2;
    conv->connection = &connections[i];
  }
  std::vector<std::string> flows;
  std::vector<std::string> unit_ids;
  size_t next_answer = 0;
  h_->record_slot(Slot::Syncx, [&](void* arg) {
    auto* conv = static_cast<ConversationBlock*>(arg);
    // The exit is handed only the conversation; flow and unit id come through the vector, and the
    // answer goes back the same way.
    const SyncFlow& f = v().sync_flow;
    flows.push_back(std::to_string(f.flow) + ":" + std::string(conv->connection->base.id, 4));
    // Flows 1 to 3 carry a unit id and expect an answer; 0 and 4 do neither here.
    if (f.flow >= kFlowPrepare && f.flow <= kFlowRollback) {
      unit_ids.emplace_back(reinterpret_cast<const char*>(f.unit_id), 16);
      uint8_t a = next_answer < c.answers.size() ? c.answers[next_answer] : kFlowAnswered;
      ++next_answer;
      // A legacy exit leaves the answer field as it was and shows a failure through sync_failure
      // alone.
      if (!c.legacy) v().sync_flow.answer = a;
      if (a != kFlowAnswered) v().sync_failure = 1;  // as the exit marks a partner's failure
    }
    return 0;
  });
  std::memcpy(vector_area(v())->region_name, "RA01    ", 8);
  v().rollback = c.request;
  v().task_end_sync = 0;
  set_eib_resp(v().eib, 0);
  message_.clear();
  sync_->take();

  EXPECT_EQ(flows, c.flows);
  for (const std::string& id : unit_ids) {
    EXPECT_EQ(id, unit_ids[0]);
    EXPECT_EQ(id.substr(0, 8), "RA01    ");
  }
  EXPECT_EQ(eib_resp(v().eib), c.resp);
  EXPECT_EQ(message_, c.message);
  rfh::InDoubtUnit units[2];
  rfh::UnitRequest list;
  list.list = units;
  list.capacity = 2;
  rfh::unit(rfh::kUnitList, &list);
  EXPECT_EQ(list.decisions, c.decisions);
  const std::string state = files_state();
  if (std::string(c.state) == "doubt") {
    // The changes stand unlocked, no other process may lock them, and the unit waits for
    // the deciding partner's answer.
    EXPECT_EQ(state, "kept");
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(std::string(units[0].partner, 8), "RC01    ");
    EXPECT_EQ(units[0].deciding, 2);  // RB01 is prepared too
    EXPECT_EQ(std::memcmp(units[0].id, unit_ids[0].data(), 16), 0);
    rfh::testing::Helper other([this](rfh::testing::Helper::Channel& ch) {
      Block a(dir_.at("filea"), rfh::kIndexed, 8);
      a.open();
      ch.say(a.put("K001").op(rfh::kReadRandomLock));
    });
    EXPECT_EQ(other.hear(), "9D");
  } else {
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.prepared, 0u);
  }
  // A syncpoint within the task leaves the conversations on the chain, and they point at the local
  // connections.
  task_free_all(block);
}

// In TwoMirrors RB01 prepares (1), RC01 as the last is asked to commit (2) and so decides, RB01
// then hears the outcome (2), and both get the closing 4. In DeciderRollsBack the answer 2 to
// RC01's flow makes RB01 receive 3, and the files are backed out. In NoAnswerToTheDecision RC01
// answers 0: RB01 gets no outcome, the changes stay in doubt and the message is SP0010 with
// response 0. In LegacyExitTwoMirrors RB01 is closed with 4 and RC01 gets flow 0.
INSTANTIATE_TEST_SUITE_P(
    Syncpoint, PartnerTable,
    ::testing::Values(
        PartnerCase{"OneMirrorDecides", 1, 0, {}, {"2:RB01", "4:RB01"}, 0, "", "kept", 0},
        PartnerCase{"TwoMirrors", 2, 0, {}, {"1:RB01", "2:RC01", "2:RB01", "4:RB01", "4:RC01"},
                    0, "", "kept", 0},
        PartnerCase{"ThreeMirrors", 3, 0, {},
                    {"1:RB01", "1:RC01", "2:RD01", "2:RB01", "2:RC01", "4:RB01", "4:RC01",
                     "4:RD01"},
                    0, "", "kept", 0},
        // A prepared partner that did not hear the outcome asks for it: the record stays.
        PartnerCase{"APreparedPartnerUnheard", 2, 0, {1, 1, 0},
                    {"1:RB01", "2:RC01", "2:RB01", "4:RB01", "4:RC01"}, 0, "", "kept", 1},
        PartnerCase{"PrepareRefused", 2, 0, {2}, {"1:RB01", "3:RB01", "3:RC01"}, 82, "SP0011",
                    "backed", 0},
        PartnerCase{"PrepareUnanswered", 3, 0, {1, 0},
                    {"1:RB01", "1:RC01", "3:RB01", "3:RC01", "3:RD01"}, 82, "SP0011", "backed", 0},
        PartnerCase{"DeciderRollsBack", 2, 0, {1, 2}, {"1:RB01", "2:RC01", "3:RB01", "4:RC01"},
                    82, "SP0011", "backed", 0},
        PartnerCase{"NoAnswerToTheDecision", 2, 0, {1, 0},
                    {"1:RB01", "2:RC01", "4:RB01", "4:RC01"}, 0, "SP0010", "doubt", 0},
        PartnerCase{"RollbackRequest", 2, 1, {}, {"0:RB01", "0:RC01"}, 0, "", "backed", 0},
        // An exit that knows only the commit flow: the first partner it commits decides.
        PartnerCase{"LegacyExitOneMirror", 1, 0, {}, {"2:RB01", "4:RB01"}, 0, "", "kept", 0, true},
        PartnerCase{"LegacyExitTwoMirrors", 2, 0, {}, {"1:RB01", "4:RB01", "0:RC01"}, 0, "",
                    "kept", 0, true},
        PartnerCase{"LegacyExitRefused", 2, 0, {2}, {"1:RB01", "4:RB01", "3:RC01"}, 82, "SP0011",
                    "backed", 0, true}),
    [](const ::testing::TestParamInfo<PartnerCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qrv
