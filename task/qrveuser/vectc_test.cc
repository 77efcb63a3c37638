// Condition vectoring, through script programs that set EIBRESP and handlers with the
// harness's driver.
#include <algorithm>
#include <cstring>

#include "platform/loader/loader.h"
#include "task/qrveuser/task_test_support.h"
#include "task/records/eib_fields.h"

namespace qrv {
namespace {

// The rows cover the ways KJXVECTC reaches an action: the slot of the condition, the slot of the
// attention key, the exempt switch, and an abend status already set. An abend status is tested
// first, so a system abend passes over hlabel 8 while a user abend resumes at it.
TEST_F(TaskTest, ConditionAndAttentionVectoring) {
  // EIBRESP up to 98 selects slot EIBRESP + 1, so resp 13 reads slot 14. A slot holding 1 defers
  // to slot 2, which an unlisted number such as 120 uses directly; 255 has slot 100. The value 0
  // goes on after the command, and 7, 9 and 5 are labels to resume at.
  struct Case {
    const char* program;
    // PROGX has its attention byte converted from EBCDIC, so 0xF5 becomes 0x35 and finds the same
    // key as in PROGA. That key has no action of its own and falls back to slot 34. The byte 0x27
    // does not, so the condition slot for EIBRESP 0 decides.
    const char* ops;
    const char* mark;    // a marker the run writes
    int state;
    // Blank when no abend was raised, since vectoring clears code and name before it settles a
    // condition. An abend caught by a label keeps its code, as U001 does although the task ends
    // normally.
    const char* code;    // abend code after the run
    const char* name;    // condition name
    uint32_t resp;
  } cases[] = {
      {"PROGA", "resp 0", "end", kTaskEnded, "    ", "                ", 0},
      {"PROGA", "hcond 14 0; resp 13", "end", kTaskEnded, "    ", "                ", 13},
      // A registration value of 2 is action 2: with no program named next, return now.
      {"PROGA", "hcond 14 2; resp 13; resp 0", "resp returns", kTaskEnded, "    ",
       "                ", 13},
      {"PROGA", "hcond 14 1; hcond 2 7; resp 13; return", "resp label 7", kTaskEnded, "    ",
       "                ", 0},
      {"PROGA", "resp 13", "resp returns", kTaskAbended, "AEIM", "NOTFND          ", 13},
      {"PROGA", "hcond 100 5; resp 255; return", "resp label 5", kTaskEnded, "    ",
       "                ", 0},
      {"PROGA", "resp 255", "end", kTaskEnded, "    ", "                ", 255},
      {"PROGA", "resp 120", "resp returns", kTaskAbended, "#120", "UNKNOWN EIBRESP ", 120},
      {"PROGA", "hcond 2 9; resp 120; return", "resp label 9", kTaskEnded, "    ",
       "                ", 0},
      {"PROGA", "resp 52", "resp returns", kTaskAbended, "#052", "UNKNOWN EIBRESP ", 52},
      {"PROGA", "resp 42", "end", kTaskEnded, "    ", "                ", 42},
      {"PROGA", "haid 34 6; aid 0 0x35; return", "aid label 6", kTaskEnded, "    ",
       "                ", 0},
      {"PROGX", "haid 34 6; aid 0 0xF5; return", "aid label 6", kTaskEnded, "    ",
       "                ", 0},
      {"PROGA", "haid 34 6; aid 0 0x27", "end", kTaskEnded, "    ", "                ", 0},
      {"PROGA", "exempt 13", "end", kTaskEnded, "    ", "                ", 13},
      {"PROGA", "hlabel 8; sysabend ASRA", "sysabend returns", kTaskAbended, "ASRA",
       "SYSTEM ABEND    ", 0},
      {"PROGA", "hlabel 8; abend U001; return", "abend label 8", kTaskEnded, "U001",
       "USER ABEND      ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    clear_scripts();
    script(c.program, c.ops);
    EXPECT_EQ(harness_->run(c.program), c.state);
    Marks m = marks();
    ASSERT_FALSE(m.empty());
    EXPECT_NE(std::find(m.begin(), m.end(), std::string(c.program) + ":" + c.mark), m.end())
        << testing::PrintToString(m);
    EXPECT_EQ(code(), c.code);
    // The field is 16 bytes padded with blanks and has no terminating null, hence the explicit
    // length.
    EXPECT_EQ(std::string(harness_->vector().condition_name, 16), c.name);
    EXPECT_EQ(vosk_be32(harness_->eib().eibresp), c.resp);
    EXPECT_TRUE(harness_->at_base());
  }
}

// Label 8 catches U001 and is marked used, so the AEIM raised next by resp 13 finds no exit and
// ends the task. first_abend is filled only while it is zero or blank, which is why it keeps U001
// when abend_code moves on.
TEST_F(TaskTest, FirstAbendCodeOfTheTaskIsKept) {
  script("PROGA", "hlabel 8; abend U001; resp 13");
  EXPECT_EQ(harness_->run("PROGA"), kTaskAbended);
  EXPECT_EQ((Marks{"PROGA:start 1", "PROGA:abend label 8", "PROGA:resp returns"}), marks());
  EXPECT_EQ(code(), "AEIM");
  EXPECT_EQ(std::string(harness_->vector().first_abend, 4), "U001");
}

// A links B, B links C, C abends.
TEST_F(TaskTest, AbendSearchOverThreeLevels) {
  // The search starts at PROGC and walks towards PROGA, setting each level without a usable exit
  // to abend. In the first row PROGC and PROGB therefore just return, and PROGA resumes at label
  // 5. With NOSUCH the exit counts as used and the search goes on to PROGA's label 6.
  struct Case {
    const char* a;
    const char* c;
    int state;
    // An exit program runs in place of the level that named it: PROGE named by PROGC returns into
    // PROGB, but named by PROGA it runs last, after the three levels have unwound.
    Marks marks;
  } cases[] = {
      {"hlabel 5; link PROGB; return", "abend X001", kTaskEnded,
       {"PROGA:start 1", "PROGB:start 1", "PROGC:start 1", "PROGC:abend returns",
        "PROGB:link returns", "PROGA:link label 5", "PROGA:end"}},
      {"link PROGB", "hprog PROGE; abend X001", kTaskEnded,
       {"PROGA:start 1", "PROGB:start 1", "PROGC:start 1", "PROGC:abend returns",
        "PROGE:start 1", "PROGE:end", "PROGB:end", "PROGA:end"}},
      {"hprog PROGE; link PROGB", "abend X001", kTaskEnded,
       {"PROGA:start 1", "PROGB:start 1", "PROGC:start 1", "PROGC:abend returns",
        "PROGB:link returns", "PROGA:link returns", "PROGE:start 1", "PROGE:end"}},
      {"link PROGB", "hlabel 5; abend X001; abend X002", kTaskAbended,
       {"PROGA:start 1", "PROGB:start 1", "PROGC:start 1", "PROGC:abend label 5",
        "PROGC:abend returns", "PROGB:link returns", "PROGA:link returns"}},
      {"hlabel 6; link PROGB; return", "hprog NOSUCH; abend X001", kTaskEnded,
       {"PROGA:start 1", "PROGB:start 1", "PROGC:start 1", "PROGC:abend returns",
        "PROGB:link returns", "PROGA:link label 6", "PROGA:end"}},
      // The exit program is one of the unwound programs: it is loaded afresh to run.
      {"hprog PROGB; link PROGB", "abend X001", kTaskAbended,
       {"PROGA:start 1", "PROGB:start 1", "PROGC:start 1", "PROGC:abend returns",
        "PROGB:link returns", "PROGA:link returns", "PROGB:start 1", "PROGC:start 1",
        "PROGC:abend returns", "PROGB:link returns"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c);
    clear_scripts();
    script("PROGA", c.a);
    // This script is the same in every row, so PROGB running as the exit program links PROGC
    // again; that second abend meets no active exit and the task abends.
    script("PROGB", "link PROGC");
    script("PROGC", c.c);
    EXPECT_EQ(harness_->run("PROGA"), c.state);
    EXPECT_EQ(marks(), c.marks);
    EXPECT_TRUE(harness_->at_base());
    EXPECT_FALSE(harness_->loaded("PROGC"));
  }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Differs from the 9 that the KJXPCPVR substitute returns, so the answer shows which call came
// last.
int32_t g_trace_code = 0;
int32_t coded_trace(TraceEntry*) { return g_trace_code; }

// KJXVECTC answers the code of its last inner call: the exit trace when the task-control
// switch is on, else KJXPCPVR's for an exit program, else 0.
TEST_F(TaskTest, VectoringAnswersItsLastInnerCode) {
  struct Case {
    bool trace;
    bool exit_program;
    uint8_t located;      // KJXPCPVR's result
    int32_t rc;
  } cases[] = {
      {false, false, kPcFound, 0},
      {true, false, kPcFound, 7},
      {false, true, kPcFound, 9},
      {false, true, kPcNoModule, 9},   // not located: the search goes on, the code stays
      {true, true, kPcFound, 7},
  };
  ExecVector& v = harness_->vector();
  GlobalRequestAnchor* anchor = &harness_->anchor();
  RegionArea* area = harness_->region().area();
  const auto real_trace = anchor->kj_trace;
  const vosk_proc real_pcpvr = v.slots[static_cast<int>(Slot::Pcpvr)];
  static uint8_t ws[8];
  static vosk_program prog = VOSK_PROGRAM(ws, sizeof ws, 0, 0);
  void* start = nullptr;
  // The start entry is called directly to push one level, which leaves the test free to set
  // handlers and call KJXVECTC without running a program.
  ASSERT_TRUE(loader().resolve("QRVEUSER", &start).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trace << c.exit_program << int(c.located));
    harness_->start_task();
    std::memcpy(v.starting, "LEVEL1  ", 8);
    v.start_kind = kStartLink;
    v.pc.module_file[0] = '\0';
    ASSERT_EQ(reinterpret_cast<int32_t (*)(vosk_control*, void*)>(start)(&prog.control, ws), 0);
    if (c.exit_program) {
      v.top->handlers.abend_state = kExitActive;
      // A kind other than kExitLabel makes abend_search treat the target as a program name of 8
      // bytes.
      v.top->handlers.abend_kind = 1;
      std::memcpy(v.top->handlers.abend_target, "EXITPROG", 8);
    }
    // The transfer is decided by v.pc.result, not by the returned 9. With kPcNoModule the search
    // goes on, yet 9 has already been stored as the code.
    harness_->record_slot(Slot::Pcpvr, [&](void*) {
      v.pc.result = c.located;
      v.pc.entry = nullptr;
      return 9;
    });
    g_trace_code = 7;
    anchor->kj_trace = coded_trace;
    area->request_trace = c.trace ? 1 : 0;
    set_eib_resp(v.eib, 13);   // NOTFND from the template: an abend
    // KJXVECTC switches on this status first; a user or system abend left here would bypass the
    // condition slots and the AEIM expected below.
    v.abend_status = 0;
    EXPECT_EQ(slot<Slot::Vectc>(v)(), c.rc);
    EXPECT_EQ(code(), "AEIM");
    // The real trace routine and KJXPCPVR go back before KJXLINKX pops the level, so the unwinding
    // does not run through the substitutes.
    area->request_trace = 0;
    anchor->kj_trace = real_trace;
    v.slots[static_cast<int>(Slot::Pcpvr)] = real_pcpvr;
    slot<Slot::Linkx>(v)();
    EXPECT_TRUE(harness_->at_base());
  }
}

}  // namespace
}  // namespace qrv
