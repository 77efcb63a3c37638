// The command frame: refused forms, unknown functions, presence flags, syncpoint routing and
// participant work served before the command.
#include <unistd.h>

#include <cstring>

#include "global/greq/requester.h"
#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "outside/regionbuild/test_support.h"
#include "task/records/dispatcher.h"
#include "tests/commands/command_test.h"

namespace qrv {
namespace {

using FrameTest = CommandTest;

TEST_F(FrameTest, UnsupportedFormAbendsFuncWithoutReachingTheRoutineOrAnExitTrace) {
  // Tracing is switched on before the task runs, so the checks below can tell a command refused at
  // the frame, with entry entries but no exit entry, from one that ran and failed.
  area()->command_trace = 1;
  program("CMDA", [](vosk_program* p, int) {
    vosk_arglist l{};
    vosk_reg_entry list[2];
    vosk_reg(&list[0], 23, 7);  // would register a label for LENGERR
    vosk_list_end(&list[1]);
    // Argument numbers count from 1 here: index 1 carries the first argument, and index 0 stays
    // null.
    l[1] = list;
    vosk_command(p, VOSK_SLOT_BSEAP, 0x0204, 0x80, 0, 0, 0, 0, l);
  });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(abend_code(), "FUNC");
  EXPECT_TRUE(traces(0x48).empty());   // no exit trace
  EXPECT_EQ(traces(0xE0).size(), 2u);  // the entry trace was written
}

TEST_F(FrameTest, ExitTracesCarryTheOutcome) {
  area()->command_trace = 1;
  program("CMDA", [](vosk_program* p, int) {
    vosk_reg_entry list[2];
    vosk_reg(&list[0], 23, 0);
    vosk_list_end(&list[1]);
    vosk_ignore_condition(p, list);
    // A length of 0 raises LENGERR. Because condition 23 is ignored, the program carries on to the
    // next command, and the failed command still writes its exit trace.
    void* got = nullptr;
    vosk_getmain(p, &got, 0, 0, nullptr, 0);
    vosk_noop(p);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  const std::vector<TraceEntry> basic = traces(0x48);
  ASSERT_FALSE(basic.empty());
  // The ignore request runs before the failing GETMAIN, so the newest entry is the one that
  // carries the failure.
  const TraceEntry& e = basic.back();
  EXPECT_EQ(e.point, 2);
  EXPECT_EQ(e.kind & 0x7F, 4);
  // Bytes 2 and 3 of the first word are the response in big-endian order: 0x00, 22 is EIBRESP 22,
  // one below condition number 23.
  const uint8_t a[4] = {'E', 'X', 0x00, 22}, b[4] = {0x00, 1, 0xE1, 0x00};
  EXPECT_EQ(std::memcmp(e.a, a, 4), 0);
  EXPECT_EQ(std::memcmp(e.b, b, 4), 0);
  bool pc_exit = false;
  // Other 0x43 entries may surround the wanted one, so the test searches for it and does not rely
  // on its position.
  for (const TraceEntry& t : traces(0x43)) {
    pc_exit = pc_exit || (t.point == 8 && t.a[0] == 'P' && t.a[1] == 'C');
  }
  EXPECT_TRUE(pc_exit);
}

TEST_F(FrameTest, UnknownAndUnsupportedFunctionsAbendFunc) {
  for (uint16_t fn : {0x0299, 0x4804, 0x6A02}) {
    // The code is captured by value and the program is defined anew for each code. A failure
    // message prints the code in decimal, so 0x0299 shows as 665.
    program("CMDA", [fn](vosk_program* p, int) {
      vosk_arglist l{};
      vosk_command(p, VOSK_SLOT_BSEAP, fn, 0, 0, 0, 0, 0, l);
    });
    EXPECT_EQ(run("CMDA"), kTaskAbended) << fn;
    EXPECT_EQ(abend_code(), "FUNC") << fn;
  }
}

TEST_F(FrameTest, PresenceFlagsOfArgumentsNineToSixteenComeFromOptionByteTwo) {
  // Without a recorded slot this function code would end in abend FUNC, as the test of routed
  // commands below shows, and there would be no flags to look at.
  h().record_slot(Slot::Syncp);
  program("CMDA", [](vosk_program* p, int) {
    static char a9, a16;
    vosk_arglist l{};
    l[9] = &a9;
    l[16] = &a16;
    // The option bytes are passed as 0, so the flags checked below must come from the two non-null
    // pointers in the list.
    vosk_command(p, VOSK_SLOT_BSEAP, 0x1602, 0, 0, 0, 0, 0, l);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  const uint8_t* f = v().present;
  // Argument n has its flag at index n - 1: argument 9 sets index 8 and argument 16 sets index 15.
  EXPECT_EQ(f[8], 1);
  EXPECT_EQ(f[15], 1);
  // Indexes 7, 9 and 14 are neighbours of the two set flags, so a shift by one in the mapping
  // would show here.
  for (int i : {0, 1, 7, 9, 14}) EXPECT_EQ(f[i], 0) << i;
}

TEST_F(FrameTest, SyncpointReachesTheSyncpointSlotAskingForCommitOrRollback) {
  struct Case {
    int rollback;
    uint8_t want;
  };
  // Rollback comes first on purpose of order: a value of 1 left over from the first pass would
  // make the second pass, which wants 0, fail.
  for (Case k : {Case{1, 1}, Case{0, 0}}) {
    h().clear_slot_calls();
    // 0xEE is neither expected value, so a callback that does not run cannot pass for one that saw
    // the right flags.
    uint8_t seen_109 = 0xEE, seen_10a = 0xEE;
    // The flags are copied while the slot is being called, because their values after the task has
    // ended need not be the ones the slot was given.
    h().record_slot(Slot::Syncp, [&](void*) {
      seen_109 = v().task_end_sync;
      seen_10a = v().rollback;
      return 0;
    });
    // Set to 1 beforehand, so that the 0 seen by the slot proves the command clears it before the
    // call.
    v().task_end_sync = 1;
    program("CMDA", [k](vosk_program* p, int) { vosk_syncpoint(p, k.rollback); });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    ASSERT_EQ(h().slot_calls().size(), 1u);
    EXPECT_EQ(seen_109, 0);
    EXPECT_EQ(seen_10a, k.want);
  }
}

// The codes are the ones the neighbouring tests route to the Syncp, Jrnwr and Jrnwt slots. Here no
// slot is recorded, so the same commands abend.
TEST_F(FrameTest, RoutedCommandsWithoutTheirModuleAbendFunc) {
  struct Case {
    uint16_t fn;
  };
  for (Case k : {Case{0x1602}, Case{0x1402}, Case{0x1404}}) {
    program("CMDA", [k](vosk_program* p, int) {
      vosk_arglist l{};
      vosk_command(p, VOSK_SLOT_BSEAP, k.fn, 0, 0, 0, 0, 0, l);
    });
    EXPECT_EQ(run("CMDA"), kTaskAbended);
    EXPECT_EQ(abend_code(), "FUNC");
  }
}

TEST_F(FrameTest, JournalCommandsReachTheirSlotsWithTheCallersList) {
  h().record_slot(Slot::Jrnwr);
  h().record_slot(Slot::Jrnwt);
  void* lists[2] = {};
  program("CMDA", [&](vosk_program* p, int) {
    vosk_arglist l{};
    // The list's address is noted for comparison. Both lists live until the program returns, so
    // their addresses differ; afterwards they are compared but not dereferenced.
    lists[0] = l;
    vosk_command(p, VOSK_SLOT_BSEAP, 0x1402, 0, 0, 0, 0, 0, l);
    vosk_arglist m{};
    lists[1] = m;
    vosk_command(p, VOSK_SLOT_BSEAP, 0x1404, 0, 0, 0, 0, 0, m);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  ASSERT_EQ(h().slot_calls().size(), 2u);
  EXPECT_EQ(h().slot_calls()[0].slot, Slot::Jrnwr);
  EXPECT_EQ(h().slot_calls()[0].arg, lists[0]);
  EXPECT_EQ(h().slot_calls()[1].slot, Slot::Jrnwt);
  EXPECT_EQ(h().slot_calls()[1].arg, lists[1]);
}

// A forked process sends a task-control participant element and waits for every answer;
// the task's next command, one that fails, serves it first and the sender is released.
TEST_F(FrameTest, QueuedParticipantWorkIsServedBeforeAFailingCommand) {
  area()->participant_trace = 1;
  const GlobalRequestAnchor* anchor = h().region().anchor();
  pid_t sender = fork_child([anchor] {
    uint8_t element[24] = {};
    element[0] = 0x55;
    // The element states its own length, 24, in the three bytes after its first byte.
    store_be24(element + 1, sizeof element);
    std::memcpy(element + 8, "PART", 4);
    element[kParticipantComponent] = 4;
    element[kParticipantWantsAnswers] = 1;
    std::memcpy(element + 16, "TAILDATA", 8);
    return testing::send_participant_from_child(const_cast<GlobalRequestAnchor*>(anchor), element);
  });
  // The program may start once the element is queued. Started earlier, its single command could
  // pass before there was work to serve, and the sender would go on waiting for its answer.
  ASSERT_TRUE(wait_until([&] { return h().block().pcb->elements.raw() != 0; }, 10000));
  program("CMDA", [](vosk_program* p, int) {
    void* got = nullptr;
    vosk_getmain(p, &got, 0, 0, nullptr, 0);  // LENGERR: the task abends
  });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  // Exit status 0 shows that the sender got through its wait, although the task that served it
  // abended.
  EXPECT_EQ(wait_child(sender, 10000), 0);
  bool entry = false, exit = false;
  for (const TraceEntry& e : traces(0x43)) {
    entry = entry || (e.point == 0xE0 && std::memcmp(e.a, "ITR-", 4) == 0);
    exit = exit || (e.point == 0xEF && std::memcmp(e.a, "ITRX", 4) == 0);
  }
  EXPECT_TRUE(entry);
  EXPECT_TRUE(exit);
}

}  // namespace
}  // namespace qrv
