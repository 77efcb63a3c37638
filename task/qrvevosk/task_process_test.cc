// The task-process main program's tasks on a real region (the task harness, with the real
// syncpoint module): scheduled starts and their messages, the program run, the task end,
// and the terminal task start's choice of the transaction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "global/storage.h"
#include "platform/loader/loader.h"
#include "global/records/schedule_request.h"
#include "task/qrvevosk/harness_process.h"
#include "task/records/eib_fields.h"
#include "task/testing/harness.h"

namespace qrv {
namespace {

// Gives each test its own directory, region and mark file. Tests define transactions, hand over an
// element or a terminal stream, and then check the task state, the programs' marks and the
// messages.
class TaskProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qrvevosk_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZJDIR", dir_.c_str(), 1);
    ::setenv("ZJTRANP", QRV_BUILD_DIR "/test/taskmods", 1);
    ::setenv("TC_MARKS", (dir_ + "/marks").c_str(), 1);
    // Tests set these variables and don't restore them, so they are removed here or one test's
    // program commands would leak into the next.
    for (const char* p : {"TC_PROGA", "TC_PROGB", "TC_PROGC", "TC_PROGD"}) ::unsetenv(p);
    hp_ = std::make_unique<HarnessProcess>(std::initializer_list<const char*>{"QRVESYNC"});
    ASSERT_TRUE(hp_->ok()) << hp_->error();
    h_ = &hp_->harness();
    p_ = &hp_->process();
    // Programs are common to the tests, while transactions are added by each test. NOPROG is left
    // out, which the ProgramNotDefined case relies on.
    for (const char* prog : {"PROGA", "PROGB", "PROGC", "PROGD"}) h_->define_program(prog);
  }
  void TearDown() override {
    // The process goes first, so nothing still works in the directory when it is deleted.
    hp_.reset();
    std::string rm = "rm -rf " + dir_;
    if (std::system(rm.c_str()) != 0) ADD_FAILURE();
  }

  // A transaction of `program`, security key 1 unless `keys` say otherwise; `remote` 1
  // makes it a transaction of another region (`program` then its system id and remote name).
  void define(const char* id4, const char* program, uint8_t key0 = 0x80, uint16_t twa = 0,
              uint8_t remote = 0) {
    // The program field is blank-padded to 8 bytes without a NUL, so `program` may have at most 8
    // characters. The zeroed entry leaves the other keys and fields unset.
    TransactionEntry e{};
    e.header.type = kTypeTransaction;
    std::memcpy(e.id, id4, 4);
    std::memset(e.program, ' ', 8);
    std::memcpy(e.program, program, std::strlen(program));
    e.default_keys[0] = key0;
    e.twa_length.set(twa);
    e.remote = remote;
    TmpRequest t{};
    t.entry = &e;
    t.function = kTmpTransactions;
    t.operation = kOpAdd;
    h_->vector().anchor->kj_tmp(&t);
    ASSERT_EQ(t.result, kTmpDone);
  }

  // A schedule element handed over for `transaction`, of `kind`.
  void hand_over(const char* transaction, uint8_t kind = kScheduleStart, uint8_t options = 0) {
    // The element lies behind a link area, and pending_element points at the element, not at the
    // start of the storage. Clearing both leaves an empty link, so no second element follows.
    auto* data = static_cast<uint8_t*>(
        task_get(&h_->block(), kPendingLinkSize + kScheduleRequestLength, kTypeScheduleCopy));
    std::memset(data, 0, kPendingLinkSize + kScheduleRequestLength);
    uint8_t* image = data + kPendingLinkSize;
    image[0] = kTypeScheduleReady;
    std::memcpy(image + 8, transaction, 4);
    image[offsetof(ScheduleRequest, kind)] = kind;
    image[offsetof(ScheduleRequest, options)] = options;
    std::memcpy(image + offsetof(ScheduleRequest, request_id), "REQ00001", 8);
    terminal().pending_element = image;
  }

  // A task as the general loop runs it: syncpoint, task reset, the start.
  void scheduled(const char* transaction, uint8_t kind = kScheduleStart, uint8_t options = 0) {
    // The previous task ends first: its syncpoint releases task storage, and the new element is
    // taken from that storage.
    end_task();
    hand_over(transaction, kind, options);
    p_->task_reset(7);
    p_->scheduled_start();
  }
  void end_task() {
    // The same rollback choice as at the top of the general cycle, so an abended task is backed
    // out when the next one is scheduled.
    h_->vector().rollback = p_->task_state() == kTaskAbnormal ? 1 : 0;
    p_->syncpoint();
  }

  // The programs' marks of their starts and transaction ids.
  std::vector<std::string> marks() {
    // A missing file gives an empty list, which is how tests see that no program ran. Marks add up
    // over a test, so expected lists cover all its tasks so far.
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/marks");
    for (std::string l; std::getline(in, l);) {
      if (l.find(":start") != std::string::npos || l.find(":tran") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  const std::vector<std::string>& messages() { return hp_->messages; }
  TerminalBlock& terminal() { return hp_->terminal(); }

  std::string dir_;
  std::unique_ptr<HarnessProcess> hp_;
  // Both point into hp_ and are valid only until TearDown resets it.
  TaskHarness* h_ = nullptr;
  TaskProcess* p_ = nullptr;
};

// An abend and an unknown transaction in the middle must not harm what follows, so TST1 runs both
// first and last.
TEST_F(TaskProcessTest, ScheduledStartsRunReportAndGoOn) {
  define("TST1", "PROGA");
  define("TXC1", "PROGC");
  define("TAB1", "PROGB");
  ::setenv("TC_PROGA", "tran", 1);
  ::setenv("TC_PROGC", "xctl PROGD", 1);
  ::setenv("TC_PROGB", "abend ZZ01", 1);

  scheduled("TST1");
  EXPECT_EQ(p_->task_state(), kTaskNormal);
  EXPECT_EQ(std::memcmp(h_->eib().eibtrnid, "TST1", 4), 0);
  // EIBTASKN is packed decimal: task number 7 becomes 00 00 00 7C, the last half-byte being the
  // sign.
  EXPECT_EQ(std::memcmp(h_->eib().eibtaskn, "\x00\x00\x00\x7C", 4), 0);

  scheduled("TXC1");
  EXPECT_EQ(p_->task_state(), kTaskNormal);

  scheduled("TAB1");
  EXPECT_EQ(p_->task_state(), kTaskAbnormal);

  // TUND is never defined. The refusal counts as a normal end, unlike the abend before it.
  scheduled("TUND");
  EXPECT_EQ(p_->task_state(), kTaskNormal);

  scheduled("TST1");
  EXPECT_EQ(p_->task_state(), kTaskNormal);
  // scheduled() closes only the task before it, so the last one needs this call before the storage
  // check below.
  end_task();

  // 54535431 is "TST1" in ASCII hex. PROGC passes control to PROGD, so the single task TXC1 leaves
  // two starts.
  EXPECT_EQ(marks(), (std::vector<std::string>{"PROGA:start 1", "PROGA:tran 54535431",
                                               "PROGC:start 1", "PROGD:start 1", "PROGB:start 1",
                                               "PROGA:start 1", "PROGA:tran 54535431"}));
  // The inserts are joined by "|". The blank and brackets around USER ABEND belong to the third
  // insert as task_end builds it.
  EXPECT_EQ(messages(), (std::vector<std::string>{"KC0001 CSMT TAB1|ZZ01| (USER ABEND)",
                                                 "KC0000 CSMT TUND"}));
  EXPECT_EQ(h_->block().task_storage, nullptr);
}

// The id is blank because the stop returns before the lookup. An undefined id that was looked up
// would have left a KC0000 message.
TEST_F(TaskProcessTest, AStopElementEndsTheLoopWithoutATask) {
  scheduled("    ", kScheduleStop);
  EXPECT_TRUE(p_->end_of_loop());
  EXPECT_TRUE(marks().empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(TaskProcessTest, NoStorageForTheWorkAreaAbendsTheTask) {
  define("TWA1", "PROGA", 0x80, 64);
  // Affects the work area's storage request; the element that scheduled() allocates afterwards
  // must still be obtained.
  h_->fail_storage_after(0);
  scheduled("TWA1");
  EXPECT_EQ(p_->task_state(), kTaskAbnormal);
  EXPECT_EQ(eib_resp(&h_->eib()), 1u);
  EXPECT_TRUE(marks().empty());
  // No abend code or condition was set, so two inserts are empty. EIBRESP is 1, not 9999, hence
  // the general KC0001.
  EXPECT_EQ(messages(), (std::vector<std::string>{"KC0001 CSMT TWA1||"}));
}

// Two tasks must give two starts: an entry left in the base record would run PROGA again within
// one task and add a mark.
TEST_F(TaskProcessTest, AProgramThatReturnsWithoutACommandRunsOnce) {
  define("TRET", "PROGA");
  scheduled("TRET");
  scheduled("TRET");
  end_task();
  EXPECT_EQ(marks(), (std::vector<std::string>{"PROGA:start 1", "PROGA:start 1"}));
}

// What the start-data entries saw of the vector when the task process called them.
ExecVector* seen_vector = nullptr;
// Slots hold plain function pointers, which can't carry captured state, so the recorders share
// these globals.
std::vector<std::string> start_data_calls;

// Builds for example "KJXICRET protected 1 id REQ00001" from the vector as it is during the call,
// since later steps could change it.
std::string seen(const char* entry) {
  return std::string(entry) + " protected " + std::to_string(seen_vector->protected_start) +
         " id " + std::string(seen_vector->request_id, 8);
}
int32_t recording_icret() {
  start_data_calls.push_back(seen("KJXICRET"));
  return 0;
}
int32_t recording_icpdl() {
  start_data_calls.push_back(seen("KJXICPDL"));
  return 0;
}

// A start with data retrieves it with the protected flag already telling in which file the
// data was written; a protected start then has its element released.
TEST_F(TaskProcessTest, AStartWithDataSetsTheProtectedFlagBeforeItRetrieves) {
  // `flag_before` is the opposite of the expected flag in the two start-data cases (1 before 0, 0
  // before 1), so they pass only if start_codes really writes it. Without start data the flag
  // isn't written, and the case with only the protected option expects the 0 it was given.
  struct Case {
    uint8_t options;
    uint8_t flag_before;
    std::vector<std::string> calls;
    const char* start_code;
  };
  const Case cases[] = {
      {kOptionStartData, 1, {"KJXICRET protected 0 id REQ00001"}, "SD"},
      {kOptionStartData | kOptionProtected, 0,
       {"KJXICRET protected 1 id REQ00001", "KJXICPDL protected 1 id REQ00001"}, "S "},
      {kOptionProtected, 0, {"KJXICPDL protected 0 id REQ00001"}, "S "},
      {0, 0, {}, "S "},
  };
  define("TSD1", "PROGA");
  ExecVector& v = h_->vector();
  seen_vector = &v;
  v.slots[static_cast<int>(Slot::Icret)] = reinterpret_cast<vosk_proc>(&recording_icret);
  v.slots[static_cast<int>(Slot::Icpdl)] = reinterpret_cast<vosk_proc>(&recording_icpdl);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.options));
    // Emptied for each case, so `calls` lists just that case's entries in order.
    start_data_calls.clear();
    v.protected_start = c.flag_before;
    scheduled("TSD1", kScheduleStart, c.options);
    EXPECT_EQ(start_data_calls, c.calls);
    EXPECT_EQ(std::string(v.pc.start_code, 2), c.start_code);
  }
  end_task();
}

// --- Terminal task start ---------------------------------------------------------------------

struct Input {
  // One terminal input with the state it arrives in and what the start must make of it. The text
  // in the stream begins after three bytes, or after three more when a 0x11 order with its two
  // address bytes comes first.
  const char* name;
  std::string stream;          // the inbound stream in ASCII form
  uint8_t state;               // terminal state
  uint8_t upper;               // upper-case flag
  bool pages;                  // pages pending
  uint8_t routing;
  std::string tran;            // transaction id after the start
  std::string word;            // vector +0x264, 8 bytes ("" not checked)
  std::string message;         // "" none
  std::string marks;           // the program's first mark, "" none ran
};

// Makes a failing case print its name; googletest would otherwise dump the members' raw bytes.
void PrintTo(const Input& c, std::ostream* os) { *os << c.name; }

class TerminalStart : public TaskProcessTest, public ::testing::WithParamInterface<Input> {};

// The same transactions and terminal are set up for each row, so rows differ only in stream,
// state, flags and expected results.
TEST_P(TerminalStart, ChoosesTheTransaction) {
  const Input& c = GetParam();
  define("XYZ1", "PROGA");
  define("ABCD", "PROGA");
  define("CSPG", "PROGB");
  // The id a function key stands for: the key byte 0x31 followed by three X'FF' bytes.
  define("\x31\xFF\xFF\xFF", "PROGC");
  // Key 0x40 instead of the default 0x80 makes this the transaction that the NotAuthorised row is
  // refused.
  define("LOCK", "PROGA", 0x40);
  define("NOPG", "NOPROG");
  // Four paging commands in a block of the region.
  StorageRequest sr{};
  sr.length.set(64);
  h_->vector().anchor->kj_scpget(&sr);
  ASSERT_EQ(sr.result, 0);
  // The commands start at offset 8 of the block and take 7 bytes each, so the second begins at 15.
  // The other two stay blank.
  uint8_t* block = reinterpret_cast<uint8_t*>(sr.address.get()) + 8;
  std::memset(block, ' ', 40);
  std::memcpy(block + 8, "P/     ", 7);
  std::memcpy(block + 15, "PAGEX  ", 7);
  RegionArea* area = vector_area(h_->vector());
  area->queue_file_block.set(block);

  terminal().clear_image();
  std::memcpy(terminal().image, "T001", 4);
  std::memcpy(terminal().image + TerminalBlock::kName, "TERMNAME", 8);
  terminal().set_state(c.state);
  terminal().image[0x43] = c.upper;
  terminal().image[0x64] = c.pages ? '1' : ' ';
  terminal().image[0x50] = c.routing;
  // A copy, because the terminal block takes a pointer to writable bytes and the parameter is
  // const. It must live until the request pointer is cleared at the end.
  std::string stream = c.stream;
  terminal().request = reinterpret_cast<uint8_t*>(stream.data());
  terminal().request_length = static_cast<uint32_t>(stream.size());
  p_->task_reset(3);
  p_->terminal_task_start();
  // Cleared before the checks, so the area no longer points at the test's block, whatever the
  // results.
  area->queue_file_block.clear();

  // Compares four raw bytes, as some expected ids are X'FF' or binary zeros.
  EXPECT_EQ(std::string(h_->vector().pc.transaction, 4), c.tran);
  if (!c.word.empty()) {
    // This vector field holds the typed word, upper-cased, cut to six characters and padded to
    // eight: "TRANSACT" gives "TRANSA  " while the transaction id is "TRAN".
    EXPECT_EQ(std::string(h_->vector().routed_system, 8), c.word);
  }
  EXPECT_EQ(messages().empty() ? "" : messages()[0], c.message);
  std::vector<std::string> m = marks();
  EXPECT_EQ(m.empty() ? "" : m[0], c.marks);
  terminal().request = nullptr;
  terminal().request_length = 0;
}

// The explicit length is needed: built from the literal alone, the string would end at the first
// NUL and be empty.
const std::string kNul4("\0\0\0\0", 4);

// With pages pending, a clear key, a paging command or no input leads to CSPG. A function key
// picks its own transaction in states 2 and 3, even over a typed word, but in state 0 the word
// wins. Some literals are split, as in "\x40" "ABCD", because a hex escape would otherwise swallow
// the letters A to F that follow.
INSTANTIATE_TEST_SUITE_P(
    TaskProcess, TerminalStart,
    ::testing::Values(
        Input{"WordWithoutSba", "\x7D\x40\x40XYZ1", 0, 0, false, 0, "XYZ1", "XYZ1    ", "",
              "PROGA:start 1"},
        Input{"WordAfterSba", std::string("\x7D\x40\x40\x11\x40\x40" "ABCD"), 0, 0, false, 0,
              "ABCD", "ABCD    ", "", "PROGA:start 1"},
        Input{"LongWordIsCut", "\x7D\x40\x40TRANSACT", 0, 0, false, 0, "TRAN", "TRANSA  ",
              "KC0000 CSMT TRAN", ""},
        Input{"LowerCaseKept", "\x7D\x40\x40xyz1", 0, 0, false, 0, "xyz1", "XYZ1    ",
              "KC0000 CSMT xyz1", ""},
        Input{"LowerCaseUpperCased", "\x7D\x40\x40xyz1", 0, 1, false, 0, "XYZ1", "XYZ1    ", "",
              "PROGA:start 1"},
        Input{"ClearWithoutPages", "\x5F\x40\x40", 0, 0, false, 0, "\xFF\xFF\xFF\xFF", "", "", ""},
        Input{"ClearWithPages", "\x5F\x40\x40", 0, 0, true, 0, "CSPG", "", "", "PROGB:start 1"},
        Input{"FiveCharacterPagingCommand", "\x7D\x40\x40PAGEX", 0, 0, true, 0, "CSPG",
              "PAGEX   ", "", "PROGB:start 1"},
        Input{"ShortPagingCommand", "\x7D\x40\x40P/1", 0, 0, true, 0, "CSPG", "", "",
              "PROGB:start 1"},
        Input{"PfKeyInState2", "\x31\x40\x40", 2, 0, false, 0, "\x31\xFF\xFF\xFF", "", "",
              "PROGC:start 1"},
        Input{"PfKeyInState3", "\x31\x40\x40" "XYZ1", 3, 0, false, 0, "\x31\xFF\xFF\xFF", "", "",
              "PROGC:start 1"},
        Input{"PfKeyInState0TakesTheWord", "\x31\x40\x40XYZ1", 0, 0, false, 0, "XYZ1", "", "",
              "PROGA:start 1"},
        Input{"CancelWhileRouting", "\x7D\x40\x40" "cancel", 0, 0, false, 1, "\xFF\xFF\xFF\xFF", "",
              "KC0001 CSMT CSSF||", ""},
        Input{"ProgramNotDefined", "\x7D\x40\x40NOPG", 0, 0, false, 0, "NOPG", "", "PC0000 CSMT NOPROG",
              ""},
        Input{"NotAuthorised", "\x7D\x40\x40LOCK", 0, 0, false, 0, "LOCK", "",
              "SE0001 CSCS T001|LOCK|TERMNAME", ""},
        // No word: a transaction id of binary zeros, which is no transaction.
        Input{"ShortInputWithSba", std::string("\x7D\x40\x40\x11\x40", 5), 0, 0, false, 0, kNul4,
              std::string(8, '\0'), "KC0000 CSMT ", ""},
        Input{"NoInput", std::string("\x7D", 1), 0, 0, false, 0, kNul4, std::string(8, '\0'),
              "KC0000 CSMT ", ""},
        Input{"NoInputWithPages", std::string("\x7D", 1), 0, 0, true, 0, "CSPG", "", "",
              "PROGB:start 1"}),
    [](const ::testing::TestParamInfo<Input>& i) { return std::string(i.param.name); });

// A transaction defined in another region (no program here) typed at a terminal is routed:
// the remote terminal service is called for kind 2 with the remote name and system, and the
// task ends normally when it answers 0; no message. Refused (EIBRESP 9999), the task ends
// abnormally under the remote name.
TEST_F(TaskProcessTest, ATransactionOfAnotherRegionIsRouted) {
  // For a remote transaction the 8-byte program field is split: system "RB01", then remote name
  // "DEMO".
  define("RMT1", "RB01DEMO", 0x80, 0, 1);  // system id, remote name
  ExecVector& v = h_->vector();
  for (uint32_t answer : {0u, 9999u}) {
    SCOPED_TRACE(answer);
    std::string kind, remote, system;
    // The values are copied during the call, as the service sees them. The answer goes back
    // through EIBRESP and the abend fields, from which task_end builds the id "CS1013".
    h_->record_slot(Slot::Srv62, [&](void*) {
      kind = std::to_string(v.request_62);
      remote.assign(v.remote_transaction, 4);
      system.assign(v.routed_system, 4);
      vosk_set_be32(v.eib->eibresp, answer);
      std::memcpy(v.abend_component, "CS", 2);
      if (answer != 0) std::memcpy(v.abend_code, "RB01", 4), v.abend_message = 1013;
      return 0;
    });
    // Messages add up over a test, so the first answer's must go before the second is counted.
    hp_->messages.clear();
    terminal().clear_image();
    std::memcpy(terminal().image, "T001", 4);
    terminal().set_state(2);
    std::string stream = "\x7D\x40\x40RMT1";
    terminal().request = reinterpret_cast<uint8_t*>(stream.data());
    terminal().request_length = static_cast<uint32_t>(stream.size());
    p_->task_reset(3);
    p_->terminal_task_start();
    EXPECT_EQ(kind, "2");
    EXPECT_EQ(remote, "DEMO");
    EXPECT_EQ(system, "RB01");
    if (answer == 0) {
      EXPECT_TRUE(messages().empty()) << messages()[0];
    } else {
      ASSERT_EQ(messages().size(), 1u);
      // The first 16 characters cover the id, the destination and the transaction; the inserts
      // after them aren't compared.
      EXPECT_EQ(messages()[0].substr(0, 16), "CS1013 CSMT DEMO") << messages()[0];
    }
    terminal().request = nullptr;
    terminal().request_length = 0;
  }
}

// The refusal of a transaction typed at a terminal goes to CSMT, and to the terminal when it
// shows text: a front-end terminal (state 2) or a started in-process one (3); not to a
// terminal a trigger named (6) or none (0).
TEST_F(TaskProcessTest, ARefusalGoesToTheTerminalOfAFrontEndOrAStartedTerminal) {
  // XXXX is not defined, so each pass sends KC0000, and only the terminal switch may differ
  // between the states. Messages pile up over the passes, hence back().
  for (const auto& [state, shown] : {std::pair{0, false}, {2, true}, {3, true}, {6, false}}) {
    terminal().clear_image();
    std::memcpy(terminal().image, "T001", 4);
    terminal().set_state(static_cast<uint8_t>(state));
    std::string stream = "\x7D\x40\x40XXXX";
    terminal().request = reinterpret_cast<uint8_t*>(stream.data());
    terminal().request_length = static_cast<uint32_t>(stream.size());
    p_->task_reset(3);
    p_->terminal_task_start();
    terminal().request = nullptr;
    terminal().request_length = 0;
    ASSERT_FALSE(messages().empty()) << state;
    EXPECT_EQ(messages().back(), "KC0000 CSMT XXXX") << state;
    EXPECT_EQ(hp_->to_terminal.back(), shown) << state;
  }
}

TEST_F(TaskProcessTest, ADisconnectDropsThePendingTransactionAndArea) {
  // With no input stream, the transaction comes from the pending id at 0x1c of the terminal image.
  // After the disconnect, that id and the communication area must both be gone.
  define("XYZ1", "PROGA");
  auto real_linkx = slot<Slot::Linkx>(h_->vector());
  // Static, because only a lambda without captures converts to the plain function pointer that a
  // slot holds.
  static NoArgEntry linkx;
  linkx = real_linkx;
  // The program issues the disconnect command.
  set_slot<Slot::Linkx>(h_->vector(), [] {
    // Set inside the LINKX call because run_programs tests the flag right after it.
    current_harness()->vector().pc.disconnect = 1;
    return linkx();
  });
  terminal().clear_image();
  std::memcpy(terminal().image + 0x1c, "XYZ1", 4);
  char area[10] = "COMMAREA";
  terminal().comm_area = area;
  terminal().comm_length = 8;
  p_->task_reset(4);
  p_->terminal_task_start();
  EXPECT_EQ(marks(), (std::vector<std::string>{"PROGA:start 1"}));
  EXPECT_EQ(std::memcmp(terminal().image + 0x1c, kNul4.data(), 4), 0);
  EXPECT_EQ(terminal().comm_area, nullptr);
  EXPECT_EQ(terminal().comm_length, 0u);
  // The literal is split so that the D isn't read as part of the hex escape; the id is X'FF'
  // followed by "DIS".
  EXPECT_EQ(std::memcmp(h_->vector().pc.transaction, "\xFF" "DIS", 4), 0);
}

}  // namespace
}  // namespace qrv
