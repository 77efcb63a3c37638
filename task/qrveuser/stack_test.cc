// Link, call, transfer and return through the program level stack, observed through the
// markers the script programs write.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "global/storage.h"
#include "platform/loader/loader.h"
#include "task/qrveuser/task_test_support.h"

namespace qrv {
namespace {

TEST_F(TaskTest, LinkTwiceGivesFreshStaticsCallKeepsThem) {
  script("PROGA", "link PROGB; link PROGB; call PROGC; call PROGC");
  EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGB:start 1", "PROGB:end", "PROGB:start 1",
                            "PROGB:end", "PROGC:start 1", "PROGC:end", "PROGC:start 2",
                            "PROGC:end", "PROGA:end"}));
  EXPECT_TRUE(harness_->at_base());
  EXPECT_FALSE(harness_->loaded("PROGB"));
  EXPECT_FALSE(harness_->loaded("PROGC"));  // cancelled with its caller's level
  EXPECT_FALSE(harness_->loaded("PROGA"));
}

TEST_F(TaskTest, CalledProgramStaysUntilItsCallersLevelReturns) {
  // A calls P, links Q (P stays loaded across Q's return), calls P again (same statics).
  script("PROGA", "call PROGP; link PROGQ; call PROGP");
  EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGP:start 1", "PROGP:end", "PROGQ:start 1",
                            "PROGQ:end", "PROGP:start 2", "PROGP:end", "PROGA:end"}));
  EXPECT_FALSE(harness_->loaded("PROGP"));
  EXPECT_TRUE(harness_->at_base());

  // P runs at a lower level: B's return does not cancel the P that B called.
  clear_scripts();
  script("PROGP", "link PROGB; call PROGP", 1);
  script("PROGB", "call PROGP");
  EXPECT_EQ(harness_->run("PROGP"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGP:start 1", "PROGB:start 1", "PROGP:start 2", "PROGP:end",
                            "PROGB:end", "PROGP:start 3", "PROGP:end", "PROGP:end"}));
  EXPECT_FALSE(harness_->loaded("PROGP"));
  EXPECT_TRUE(harness_->at_base());
}

TEST_F(TaskTest, ReentryOfAKeptLevel) {
  script("PROGA", "call PROGB; again PROGB PROGB");
  EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGB:start 1", "PROGB:end", "PROGB:start 2",
                            "PROGB:end", "PROGA:end"}));
  EXPECT_TRUE(harness_->at_base());

  // Another name at the level to re-enter: "IRST", nothing popped twice.
  clear_scripts();
  script("PROGA", "call PROGB; again PROGC PROGB");
  EXPECT_EQ(harness_->run("PROGA"), kTaskAbended);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGB:start 1", "PROGB:end", "PROGC:failed",
                            "PROGA:again returns"}));
  EXPECT_EQ(code(), "IRST");
  EXPECT_TRUE(harness_->at_base());
  EXPECT_FALSE(harness_->loaded("PROGB"));
}

TEST_F(TaskTest, KeepAndRestoreOfAWorkingStorage) {
  // B stays loaded on A's kept chain, so each link finds its storage as the last run left it.
  script("PROGA", "call PROGB; keep PROGB 1; keep PROGB 1; keep PROGB 2");
  script("PROGB", "fill 7; sum", 1);   // 130,000 bytes of 7
  script("PROGB", "sum; fill 9", 2);   // kept at this start: the 7s
  script("PROGB", "sum; fill 3", 3);   // a second keep leaves the first copy
  script("PROGB", "sum", 4);           // restored: the 7s again
  EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
  Marks m = marks();
  ASSERT_EQ(m.size(), 14u) << testing::PrintToString(m);
  const std::string sevens = m[2];
  EXPECT_EQ(m[5], sevens);
  EXPECT_NE(m[8], sevens);   // the 9s
  EXPECT_EQ(m[11], sevens);
  EXPECT_TRUE(harness_->at_base());

  // A new task has forgotten the copy: restore gives "IRST".
  clear_scripts();
  script("PROGA", "keep PROGB 2");
  EXPECT_EQ(harness_->run("PROGA"), kTaskAbended);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGB:failed", "PROGA:keep returns"}));
  EXPECT_EQ(code(), "IRST");
  EXPECT_TRUE(harness_->at_base());
}

TEST_F(TaskTest, TransferredToProgramRunsOnce) {
  script("PROGA", "xctla PROGB");
  script("PROGB", "area");
  EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGA:xctla returns", "PROGB:start 1",
                            "PROGB:area AREA-PROGA", "PROGB:end"}));
  EXPECT_TRUE(harness_->at_base());
  EXPECT_FALSE(harness_->loaded("PROGA"));
  EXPECT_FALSE(harness_->loaded("PROGB"));
}

TEST_F(TaskTest, LinkedProgramSeesTheAreaAndTheCallerItsLengthBack) {
  script("PROGA", "linka PROGB; area");
  script("PROGB", "area");
  std::memcpy(harness_->eib().eibtrnid, "TRN1", 4);
  EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGB:start 1", "PROGB:area AREA-PROGA",
                            "PROGB:end", "PROGA:area none", "PROGA:end"}));
}

TEST_F(TaskTest, EbcdicProgramSeesCharacterFieldsInEbcdic) {
  script("PROGA", "tran; link PROGX; tran");
  script("PROGX", "tran");
  harness_->start_task();
  // The run starts a task itself; the transaction id is set through the first program.
  std::memcpy(harness_->eib().eibtrnid, "TRN1", 4);
  harness_->request(kPcProgram, "PROGA");
  ASSERT_EQ(harness_->vector().pc.result, kPcFound);
  std::memcpy(harness_->vector().starting, "PROGA   ", 8);
  harness_->base_record().next_entry = reinterpret_cast<vosk_proc>(harness_->vector().pc.entry);
  auto entry = harness_->vector().pc.entry;
  harness_->base_record().next_entry = nullptr;
  entry(&harness_->eib(), nullptr);
  slot<Slot::Linkx>(harness_->vector())();
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGA:tran 54524E31", "PROGX:start 1",
                            "PROGX:tran E3D9D5F1", "PROGX:end", "PROGA:tran 54524E31",
                            "PROGA:end"}));
  EXPECT_EQ(std::string(harness_->eib().eibtrnid, 4), "TRN1");

  // Task end with the EBCDIC program on top: the base gets ASCII back.
  clear_scripts();
  harness_->start_task();
  std::memcpy(harness_->eib().eibtrnid, "TRN2", 4);
  harness_->request(kPcProgram, "PROGX");
  std::memcpy(harness_->vector().starting, "PROGX   ", 8);
  harness_->vector().pc.entry(&harness_->eib(), nullptr);
  EXPECT_EQ(static_cast<uint8_t>(harness_->eib().eibtrnid[0]), 0xE3);
  slot<Slot::Linkx>(harness_->vector())();
  EXPECT_EQ(std::string(harness_->eib().eibtrnid, 4), "TRN2");
  EXPECT_TRUE(harness_->at_base());
}

TEST_F(TaskTest, FailedStartLeavesTheCallersLevelSound) {
  struct Case {
    const char* target;
    int fail_after;   // task-storage requests that succeed before the failing one
    const char* code;
  } cases[] = {{"PROGB", 0, "MATP"}, {"PROGL", 1, "MBLL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    clear_scripts();
    script("PROGA", std::string("hcond 2 1; link ") + c.target);
    harness_->start_task();
    harness_->request(kPcProgram, "PROGA");
    std::memcpy(harness_->vector().starting, "PROGA   ", 8);
    harness_->vector().start_kind = kStartFirst;
    // A's own start succeeds; the link's start fails.
    script("PROGA", std::string("link ") + c.target);
    harness_->fail_storage_after(-1);
    auto entry = harness_->vector().pc.entry;
    // Fail during the target's start only: A's push is the first request.
    harness_->fail_storage_after(1 + c.fail_after);
    entry(&harness_->eib(), nullptr);
    slot<Slot::Linkx>(harness_->vector())();
    EXPECT_EQ(marks(), (Marks{"PROGA:start 1", std::string(c.target) + ":failed",
                              "PROGA:link returns"}));
    EXPECT_EQ(code(), c.code);
    EXPECT_EQ(vosk_be16(harness_->base_record().action), VOSK_ACTION_ABEND);
    EXPECT_TRUE(harness_->at_base());
    // A second pop finds the base and leaves it.
    slot<Slot::Linkx>(harness_->vector())();
    EXPECT_TRUE(harness_->at_base());
    harness_->fail_storage_after(-1);
  }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

int count_traces(TaskHarness& h, uint8_t type, uint8_t point) {
  const TraceTable* t = h.region().area()->trace_table.get();
  int n = 0;
  for (const TraceEntry& e : t->slots) n += e.type == type && e.point == point;
  return n;
}

TEST_F(TaskTest, TracesWhenTheSwitchesAreOn) {
  RegionArea* area = harness_->region().area();
  area->request_trace = 1;
  area->command_trace = 1;
  area->storage_trace = 1;
  area->database_participant = 1;  // KJIMSCDB is not there: traced once, programs start
  script("PROGA", "link PROGB; resp 0");
  EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGB:start 1", "PROGB:end", "PROGA:end"}));
  struct Case {
    uint8_t type, point;
    int count;
  } cases[] = {{0x42, 0x01, 2}, {0x42, 0x02, 2}, {0x42, 0x03, 2}, {0x42, 0x08, 2},
               {0x42, 0x41, 2}, {0x42, 0x42, 2}, {0x42, 0xC1, 1}, {0x42, 0xC2, 1},
               {0x42, 0x0F, 1}, {0x43, 0xC0, 2}, {0x43, 0xC8, 2},
               {0x83, 0x02, 2}, {0x83, 0x04, 2}};  // level blocks got and freed
  for (const Case& c : cases) {
    EXPECT_EQ(count_traces(*harness_, c.type, c.point), c.count)
        << std::hex << int(c.type) << " " << int(c.point);
  }
}

TEST_F(TaskTest, ProgramStartWithoutARecordChangesNothing) {
  void* entry = nullptr;
  ASSERT_TRUE(loader().resolve("QRVEUSER", &entry).ok());
  auto start = reinterpret_cast<int32_t (*)(vosk_control*, void*)>(entry);
  harness_->start_task();
  EXPECT_NE(start(nullptr, nullptr), 0);
  EXPECT_TRUE(harness_->at_base());
  // Nothing was marked: the next pop finds the base and leaves it.
  slot<Slot::Linkx>(harness_->vector())();
  EXPECT_TRUE(harness_->at_base());
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

TEST_F(TaskTest, ScheduledStartOfATransaction) {
  harness_->define_program("PROGA", 0, 1);
  harness_->define_transaction("TRNA", "PROGA", 0, 300);
  script("PROGA", "resp 0");
  EXPECT_EQ(harness_->run_transaction("TRNA"), kTaskEnded);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGA:end"}));
  const ExecVector& v = harness_->vector();
  EXPECT_EQ(std::string(harness_->eib().eibtrnid, 4), "TRNA");
  ASSERT_NE(v.twa, nullptr);
  EXPECT_EQ(v.twa_length, 300u);
  EXPECT_EQ(task_header(v.twa)->type, 0xA4);
  EXPECT_EQ(v.keeping, 1);       // a reentrant program keeps its first copy
  EXPECT_EQ(v.directory_entries, 1);
  EXPECT_TRUE(harness_->at_base());

  harness_->define_transaction("TRNR", "PROGA", 1);
  EXPECT_EQ(harness_->run_transaction("TRNR"), kTaskNotStarted);  // remote: no program
  EXPECT_EQ(harness_->run_transaction("NONE"), kTaskNotStarted);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

using StartFn = int32_t (*)(vosk_control*, void*);

StartFn program_start() {
  void* entry = nullptr;
  EXPECT_TRUE(loader().resolve("QRVEUSER", &entry).ok());
  return reinterpret_cast<StartFn>(entry);
}

// Starts a program level for `name` directly (no module) with keeping code `keeping`.
int32_t start_level(TaskHarness& h, const std::string& name, uint8_t keeping, vosk_control* rec,
                    void* ws) {
  ExecVector& v = h.vector();
  std::string n = name;
  n.resize(8, ' ');
  std::memcpy(v.starting, n.data(), 8);
  v.start_kind = kStartLink;
  v.keeping = keeping;
  v.pc.module_file[0] = '\0';
  return program_start()(rec, ws);
}

TEST_F(TaskTest, KeptCopiesFillDirectoryBlocksOfFiftyEntries) {
  harness_->start_task();
  ExecVector& v = harness_->vector();
  static uint8_t ws[64];
  static vosk_program prog = VOSK_PROGRAM(ws, sizeof ws, 0, 0);
  vosk_control& rec = prog.control;
  for (int i = 0; i < 51; ++i) {
    std::memset(ws, i, sizeof ws);
    ASSERT_EQ(start_level(*harness_, "K" + std::to_string(1000 + i), 1, &rec, ws), 0) << i;
    slot<Slot::Linkx>(v)();
    if (i == 49) {
      EXPECT_EQ(v.directory_offset, 600u);  // the 50th filled the block, written at 0
      EXPECT_EQ(v.directory_entries, 0);
    }
  }
  EXPECT_EQ(v.directory_offset, 600u);
  EXPECT_EQ(v.directory_entries, 1);
  EXPECT_EQ(v.data_next, 51u * sizeof ws);
  for (int i : {0, 49, 50, 7}) {
    std::memset(ws, 0xEE, sizeof ws);
    ASSERT_EQ(start_level(*harness_, "K" + std::to_string(1000 + i), 2, &rec, ws), 0) << i;
    slot<Slot::Linkx>(v)();
    EXPECT_EQ(ws[0], i);
    EXPECT_EQ(ws[sizeof ws - 1], i);
  }
  // A file that fails: "IRST", the caller's level sound.
  harness_->fail_files_after(0);
  EXPECT_NE(start_level(*harness_, "K1003", 2, &rec, ws), 0);
  EXPECT_EQ(code(), "IRST");
  slot<Slot::Linkx>(v)();
  EXPECT_TRUE(harness_->at_base());
  harness_->fail_files_after(-1);
}

TEST_F(TaskTest, RecordingSlotsAndTheVectorsAddress) {
  void* entry = nullptr;
  ASSERT_TRUE(loader().resolve("KJQRV_GET_ADDRESS", &entry).ok());
  void* address = nullptr;
  EXPECT_EQ(reinterpret_cast<int32_t (*)(void**)>(entry)(&address), 0);
  EXPECT_EQ(address, &harness_->vector());

  int seen = 0;
  harness_->record_slot(Slot::Syncp, [&](void*) { return ++seen; });
  void* list[2] = {nullptr, nullptr};
  EXPECT_EQ(slot<Slot::Syncp>(harness_->vector())(list), 1);
  ASSERT_EQ(harness_->slot_calls().size(), 1u);
  EXPECT_EQ(harness_->slot_calls()[0].slot, Slot::Syncp);
  EXPECT_EQ(harness_->slot_calls()[0].arg, list);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// A keeps B loaded ("keep 3" after a first copy), then transfers to B with cancel mode M at
// its link return and keep flag K of its own level. B's statics tell whether it was loaded
// afresh, its working storage whether the kept copy was restored.
TEST_F(TaskTest, CancelModeAtTheLinkReturn) {
  struct Case {
    int mode, kept;
    const char* start;   // B's start after the transfer
    bool restored;       // B found the kept copy (zeros) rather than its own fives
  } cases[] = {
      {1, 1, "start 1", true},    // A stays; B is cancelled and located afresh
      {0, 1, "start 2", false},   // A stays; B keeps its module and storage
      {2, 1, "start 2", true},    // A stays; B's storage is restored from the kept copy
      {1, 0, "start 2", false},   // A goes; B, still loaded, is located again
      {2, 0, "start 2", false},
  };
  script("PROGB", "sum; fill 5");
  std::string zeros;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " kept " << c.kept);
    script("PROGA", "keep PROGB 1; keep PROGB 3; xctlm PROGB " + std::to_string(c.mode) + " " +
                        std::to_string(c.kept));
    EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
    Marks b;
    for (const std::string& m : marks()) {
      if (m.rfind("PROGB:", 0) == 0) b.push_back(m);
    }
    ASSERT_EQ(b.size(), 9u) << testing::PrintToString(b);
    if (zeros.empty()) zeros = b[1];           // a fresh module's storage
    EXPECT_EQ(b[1], zeros);
    EXPECT_EQ(b[4], zeros);                    // "keep 3" restored the first copy
    EXPECT_EQ(b[6], "PROGB:" + std::string(c.start));
    EXPECT_EQ(b[7] == zeros, c.restored) << b[7];
    EXPECT_TRUE(harness_->at_base());
    EXPECT_FALSE(harness_->loaded("PROGB"));
    EXPECT_EQ(harness_->loaded("PROGA"), c.kept == 1);
  }
}

// A reentrant program links to itself: program control saves the outer working storage,
// the link return restores it; a file that fails then abends the task "IRST".
TEST_F(TaskTest, RestoreAtTheLinkReturn) {
  harness_->define_program("PROGA", 0, 1);
  harness_->define_transaction("TRNA", "PROGA");
  script("PROGA", "fill 7; sum; klink PROGA; sum", 1);
  script("PROGA", "fill 9", 2);
  EXPECT_EQ(harness_->run_transaction("TRNA"), kTaskEnded);
  Marks m = marks();
  ASSERT_EQ(m.size(), 6u) << testing::PrintToString(m);
  EXPECT_EQ(m[2], "PROGA:start 2");
  EXPECT_EQ(m[4], m[1]);   // the sevens are back
  EXPECT_TRUE(harness_->at_base());

  // The inner program arms a failing read: the restore fails at its return.
  harness_->record_slot(Slot::Tstdc, [&](void*) {
    harness_->fail_files_after(0);
    return 0;
  });
  script("PROGA", "slot 8", 2);
  EXPECT_EQ(harness_->run_transaction("TRNA"), kTaskAbended);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", m[1], "PROGA:start 2", "PROGA:end",
                            "PROGA:klink returns"}));
  EXPECT_EQ(code(), "IRST");
  EXPECT_EQ(vosk_be16(harness_->base_record().action), VOSK_ACTION_ABEND);
  EXPECT_TRUE(harness_->at_base());
  harness_->fail_files_after(-1);
}

// A command through an application slot that no module filled: system abend "FUNC" through
// condition vectoring (abend exits are not taken), the function code in the EIB.
TEST_F(TaskTest, CommandToASlotNoModuleFilled) {
  script("PROGA", "hlabel 6; slot 5; resp 0");
  EXPECT_EQ(harness_->run("PROGA"), kTaskAbended);
  EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGA:slot returns"}));
  EXPECT_EQ(code(), "FUNC");
  EXPECT_EQ(std::string(harness_->vector().condition_name, 16), "SYSTEM ABEND    ");
  EXPECT_EQ(vosk_be16(reinterpret_cast<const unsigned char*>(harness_->eib().eibfn)), 0xFFFE);
  EXPECT_TRUE(harness_->at_base());
}

// The application interface alone: a record whose slot is null (no program start filled it)
// answers "return now" without a call.
TEST(ApplicationInterface, NullSlotReturnsAtOnce) {
  static unsigned char ws[8];
  vosk_program p = VOSK_PROGRAM(ws, sizeof ws, 0, 0);
  vosk_eib eib{};
  p.eib = &eib;
  for (int s : {int{VOSK_SLOT_BSEAP}, int{VOSK_SLOT_SYSPG}, -1, int{VOSK_APP_SLOTS}}) {
    SCOPED_TRACE(s);
    vosk_set_be16(p.control.action, 0);
    vosk_arg0 a0{};
    vosk_arglist list{};
    EXPECT_EQ(vosk_issue(&p, s, &a0, list), VOSK_RETURN);
    EXPECT_EQ(vosk_be16(p.control.action), VOSK_ACTION_ABEND);
  }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// A start kind outside 0 to 4 is a failed start: "IRST", the program returns at once and
// the next return pops nothing.
TEST_F(TaskTest, StartKindOutsideTheFiveFails) {
  void* entry = nullptr;
  ASSERT_TRUE(loader().resolve("QRVEUSER", &entry).ok());
  auto start = reinterpret_cast<int32_t (*)(vosk_control*, void*)>(entry);
  static uint8_t ws[8];
  static vosk_program prog = VOSK_PROGRAM(ws, sizeof ws, 0, 0);
  for (uint8_t kind : {5, 9, 0xFF}) {
    SCOPED_TRACE(int(kind));
    harness_->start_task();
    ExecVector& v = harness_->vector();
    static uint8_t caller_ws[8];
    static vosk_program caller = VOSK_PROGRAM(caller_ws, sizeof caller_ws, 0, 0);
    std::memcpy(v.starting, "CALLER  ", 8);
    v.start_kind = kStartFirst;
    v.pc.module_file[0] = '\0';
    ASSERT_EQ(start(&caller.control, caller_ws), 0);
    ProgramLevel* caller_level = v.top;
    std::memcpy(v.starting, "KINDX   ", 8);
    v.start_kind = kind;
    vosk_set_be16(prog.control.action, 0);
    EXPECT_NE(start(&prog.control, ws), 0);
    EXPECT_EQ(code(), "IRST");
    EXPECT_EQ(vosk_be16(prog.control.action), VOSK_ACTION_ABEND);
    EXPECT_EQ(vosk_be16(caller.control.action), VOSK_ACTION_ABEND);
    EXPECT_EQ(vosk_be16(harness_->base_record().action), VOSK_ACTION_ABEND);
    EXPECT_EQ(v.top, caller_level);
    slot<Slot::Linkx>(v)();   // the failed start's return: nothing popped
    EXPECT_EQ(v.top, caller_level);
    slot<Slot::Linkx>(v)();   // the caller's
    EXPECT_TRUE(harness_->at_base());
  }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// B1 links B2, whose return cancels B while B1 still runs it (the cancel waits for B1's
// level). B1 then keeps its own level loaded (the keep flag of a transfer) and ends: without
// a new location of B the waiting cancel unloads B with B1's level; a location of B between
// (as KJXPCPVR does) clears the mark and B stays loaded.
TEST_F(TaskTest, LocatingAModuleClearsItsCancelMark) {
  harness_->record_slot(Slot::Tstdc, [&](void*) {
    harness_->request(kPcProgram, "PROGB");
    return 0;
  });
  for (bool located : {false, true}) {
    SCOPED_TRACE(located);
    clear_scripts();
    script("PROGA", "link PROGB");
    script("PROGB", std::string("link PROGB; ") + (located ? "slot 8; " : "") + "xctlm PROGC 0 1", 1);
    EXPECT_EQ(harness_->run("PROGA"), kTaskEnded);
    EXPECT_EQ(marks(), (Marks{"PROGA:start 1", "PROGB:start 1", "PROGB:start 2", "PROGB:end",
                              "PROGB:xctlm returns", "PROGC:start 1", "PROGC:end", "PROGA:end"}));
    EXPECT_EQ(harness_->loaded("PROGB"), located);
    EXPECT_TRUE(harness_->at_base());
  }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// A fresh copy of the module, whose KJXUSERX never ran: its program start refuses.
TEST_F(TaskTest, ProgramStartBeforeRegistrationRefuses) {
  const std::string copy = dir_ + "/qrveuser_copy.so";
  std::filesystem::copy_file(std::string(QRV_BUILD_DIR) + "/lib/qrveuser.so", copy);
  void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto start = reinterpret_cast<int32_t (*)(vosk_control*, void*)>(dlsym(h, "QRVEUSER"));
  ASSERT_NE(start, nullptr);
  static uint8_t ws[8];
  static vosk_program prog = VOSK_PROGRAM(ws, sizeof ws, 0, 0);
  harness_->start_task();
  EXPECT_NE(start(&prog.control, ws), 0);
  EXPECT_EQ(vosk_be16(prog.control.action), 0);
  EXPECT_EQ(code(), "    ");
  EXPECT_TRUE(harness_->at_base());
  dlclose(h);
}

}  // namespace
}  // namespace qrv
