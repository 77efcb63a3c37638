/*
 * Checks the task records against worked values: packed and converted EIB fields, the condition
 * and attention tables, the template and base levels, program names and the participant
 * dispatcher. Table-driven cases add their input to the failure message. The dispatcher test fills
 * an ExecVector with recording functions, which write to a Record through the global rec, then
 * runs dispatch_participant and compares the recorded calls, traces and answers with what the
 * combination should give.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "task/records/conditions.h"
#include "task/records/dispatcher.h"
#include "task/records/eib_fields.h"
#include "task/records/levels.h"
#include "task/records/program_names.h"

namespace qrv {
namespace {

// A vector compares by content and prints its bytes on a mismatch, where a raw pointer would
// compare addresses.
std::vector<uint8_t> bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

TEST(EibPacking, TaskNumberDateTimeAndResponse) {
  // Seven digits and the sign C fill the four bytes: 1234567 gives 12 34 56 7C, and zero still
  // carries its sign in the last byte, 0C.
  struct Case {
    uint32_t task;
    std::vector<uint8_t> packed;
  } cases[] = {{1234567, {0x12, 0x34, 0x56, 0x7C}}, {0, {0x00, 0x00, 0x00, 0x0C}}};
  for (const Case& c : cases) {
    vosk_eib eib{};
    set_eib_task_number(&eib, c.task);
    EXPECT_EQ(bytes(eib.eibtaskn, 4), c.packed) << c.task;
    EXPECT_EQ(vosk_packed(eib.eibtaskn, 4), c.task);
  }
  vosk_eib eib{};
  LocalTime t;
  t.year = 2024, t.month = 2, t.day = 29, t.yearday = 59, t.hour = 13, t.minute = 5, t.second = 9;
  set_eib_date_time(&eib, t);
  // The century digit counts from 1900, so 2024 gives 01 24; yearday is zero-based, so 59 becomes
  // day 060, followed by the sign C.
  EXPECT_EQ(bytes(eib.eibdate, 4), (std::vector<uint8_t>{0x01, 0x24, 0x06, 0x0C}));
  t.year = 1999, t.yearday = 364;
  set_eib_date_time(&eib, t);
  // 1999 has century digit 0, and yearday 364 becomes day 365.
  EXPECT_EQ(bytes(eib.eibdate, 4), (std::vector<uint8_t>{0x00, 0x99, 0x36, 0x5C}));
  t.year = 2024;
  // 13:05:09 packs as a leading 0, the digits 130509 and the sign C.
  EXPECT_EQ(bytes(eib.eibtime, 4), (std::vector<uint8_t>{0x01, 0x30, 0x50, 0x9C}));
  set_eib_resp(&eib, 82);
  EXPECT_EQ(bytes(eib.eibresp, 4), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x52}));
  // Ties eibresp to offset 76 of the block, so a change in the layout shows up here.
  EXPECT_EQ(bytes(reinterpret_cast<uint8_t*>(&eib) + 76, 4), bytes(eib.eibresp, 4));
}

TEST(EibPacking, CharacterFieldsSwitchAsOneUnitAndBack) {
  vosk_eib eib{};
  std::memset(&eib, 0x11, sizeof eib);
  eib.eibaid = '5';
  std::memcpy(eib.eibds, "FILEA   ", 8);
  std::memcpy(eib.eibrsrce, "RES1    ", 8);
  std::memcpy(eib.eibtrmid, "T001", 4);
  std::memcpy(eib.eibtrnid, "TRN1", 4);
  // Taken after the fields are set, so that the switch back can be compared over the whole block.
  vosk_eib before = eib;
  convert_eib_characters(&eib, true);
  EXPECT_EQ(eib.eibaid, 0xF5);
  EXPECT_EQ(static_cast<uint8_t>(eib.eibtrnid[0]), 0xE3);  // "T"
  EXPECT_EQ(static_cast<uint8_t>(eib.eibds[5]), 0x40);     // blank
  EXPECT_EQ(bytes(eib.eibresp, 4), bytes(before.eibresp, 4));  // binary fields untouched
  EXPECT_EQ(bytes(eib.eibfn, 2), bytes(before.eibfn, 2));
  convert_eib_characters(&eib, false);
  EXPECT_EQ(bytes(&eib, sizeof eib), bytes(&before, sizeof before));
}

TEST(ConditionTable, AbendCodesAndUnknownNumbers) {
  // A number without an entry gets "#" and its last three digits: 52 gives #052 and 1234 gives
  // #234.
  struct Case {
    uint32_t resp;
    const char* code;
    const char* name;
  } cases[] = {
      {13, "AEIM", "NOTFND          "},  {12, "AEIL", "FILENOTFOUND    "},
      {0, "    ", "NORMAL          "},  {255, "    ", "NOTPOSS         "},
      {52, "#052", "UNKNOWN EIBRESP "}, {1234, "#234", "UNKNOWN EIBRESP "},
      {120, "#120", "UNKNOWN EIBRESP "}, {98, "AEX6", "PROFILEIDERR    "},
  };
  for (const Case& c : cases) {
    // Neither array has room for a terminator, so the strings below are built with explicit
    // lengths.
    char code[4], name[16];
    condition_abend(c.resp, code, name);
    EXPECT_EQ(std::string(code, 4), c.code) << c.resp;
    EXPECT_EQ(std::string(name, 16), c.name) << c.resp;
  }
  EXPECT_EQ(find_aid(0x35)->number, 5);
  EXPECT_EQ(find_aid(0x00)->fallback, kAidAnykey);
  EXPECT_EQ(find_aid(0x27)->fallback, kAidNoFallback);
  EXPECT_EQ(find_aid(0x01), nullptr);
}

TEST(TemplateAndBase, DefaultActionWhereTheTableAbends) {
  ProgramLevel t;
  build_template(&t);
  // The slot is EIBRESP plus 1: slot 53 belongs to 52, which has no table entry and so gets 1,
  // while slot 99 belongs to 98, the last one the template loop reaches.
  struct Case {
    int slot;
    uint16_t value;
  } cases[] = {{1, 0},  {2, 1},  {3, 0},  {14, 1}, {43, 0}, {56, 0},
               {53, 1}, {68, 1}, {69, 1}, {70, 0}, {99, 1}, {100, 0}};
  for (const Case& c : cases) EXPECT_EQ(t.condition_slot(c.slot), c.value) << c.slot;
  for (int n = 1; n <= kAttentionSlots; ++n) EXPECT_EQ(t.attention_slot(n), 0);
  EXPECT_EQ(t.handlers.abend_state, kExitNone);

  vosk_control record{};
  ProgramLevel base;
  build_base(&base, t, &record);
  EXPECT_EQ(base.depth, 0);
  EXPECT_EQ(base.logical, &base);
  EXPECT_EQ(base.control, &record);
  EXPECT_EQ(base.previous, nullptr);
  EXPECT_EQ(base.mode2, 1);
  EXPECT_EQ(std::string(base.name, 8), "        ");
  // Slot 14 (NOTFND) is 1 here too, which shows that the handler slots came across with the copy
  // from the template.
  EXPECT_EQ(base.condition_slot(14), 1);
}

TEST(ProgramNames, TraversingAndBlankNamesAreRefused) {
  // The literal with X'01' is split because the hex escape would otherwise take the B as a further
  // digit; the explicit length 8 keeps it a full padded name.
  struct Case {
    std::string name;
    bool usable;
  } cases[] = {{"PROGA   ", true}, {"../x    ", false}, {"A/B     ", false},
               {"A\\B     ", false}, {std::string("A\x01" "B     ", 8), false},
               {"A\x7f      ", false}, {"        ", false}, {"..      ", false},
               {"a.b     ", true}};
  for (const Case& c : cases) EXPECT_EQ(usable_program_name(c.name), c.usable) << c.name;
}

TEST(ProgramNames, SearchPathSplitsAtSemicolonAndEndsAtABlank) {
  using V = std::vector<std::string>;
  EXPECT_EQ(program_search_path("/a;/b"), (V{"/a", "/b"}));
  EXPECT_EQ(program_search_path("/a;;/b;"), (V{"/a", "/b"}));
  EXPECT_EQ(program_search_path("/a /b"), (V{"/a"}));
  // The blank at index 0 ends the list before "/a" is reached.
  EXPECT_EQ(program_search_path(" /a"), V{});
  EXPECT_EQ(program_search_path(""), V{});
  EXPECT_EQ(program_file_candidates("/d", "PROGA   "), (V{"/d/PROGA.mod", "/d/proga.mod"}));
  // The name is already in lower case, so there is no second candidate.
  EXPECT_EQ(program_file_candidates("/d", "low"), (V{"/d/low.mod"}));
}

// The dispatcher against recording slots and a recording KJ_TMP.
struct Record {
  std::vector<int> calls;
  std::vector<TraceEntry> traces;
  std::vector<TmpRequest> answers;
};
// The slot functions get no test context, so they find the current Record here. It must be set
// before each dispatch, and it points to a local that lasts for one pass of the loop.
Record* rec;
// The four slot functions return 10 plus their component number, so rc shows that the slot's own
// result is handed back.
int32_t fcpin(void*) { rec->calls.push_back(1); return 11; }
int32_t tstdi(void*) { rec->calls.push_back(2); return 12; }
int32_t jrnin(void*) { rec->calls.push_back(3); return 13; }
int32_t kcpin(void*) { rec->calls.push_back(4); return 14; }
int32_t trace(TraceEntry* e) { rec->traces.push_back(*e); return 0; }
int32_t tmp(TmpRequest* r) { rec->answers.push_back(*r); return 0; }

TEST(ParticipantDispatcher, ComponentsWaitingFlagAndNullSlots) {
  for (int component = 0; component <= 5; ++component) {
    for (uint8_t waits : {0, 1}) {
      for (bool filled : {true, false}) {
        Record r;
        rec = &r;
        GlobalRequestAnchor anchor{};
        anchor.kj_trace = trace;
        anchor.kj_tmp = tmp;
        // Value-initialised, so the four slots stay null when filled is false.
        ExecVector v{};
        v.anchor = &anchor;
        if (filled) {
          set_slot<Slot::Fcpin>(v, fcpin);
          set_slot<Slot::Tstdi>(v, tstdi);
          set_slot<Slot::Jrnin>(v, jrnin);
          set_slot<Slot::Kcpin>(v, kcpin);
        }
        uint8_t element[32];
        // Each byte holds its own index, so the trace checks below reveal which offset was copied;
        // the special bytes must be set after this loop.
        for (int i = 0; i < 32; ++i) element[i] = static_cast<uint8_t>(i);
        element[0] = 0xB8;
        element[kParticipantComponent] = static_cast<uint8_t>(component);
        element[kParticipantWantsAnswers] = waits;
        const int32_t rc = dispatch_participant(&v, element);
        // An empty slot is expected to act like an unknown component: no call, two traces, and an
        // answer if one is wanted.
        const bool known = filled && component >= 1 && component <= 4;
        // The cast makes waits print as a number, since a uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << component << " " << int(waits) << " " << filled);
        if (known) {
          EXPECT_EQ(r.calls, std::vector<int>{component});
          EXPECT_EQ(rc, 10 + component);
          EXPECT_TRUE(r.traces.empty());
          EXPECT_TRUE(r.answers.empty());
          continue;
        }
        EXPECT_TRUE(r.calls.empty());
        ASSERT_EQ(r.traces.size(), 2u);
        EXPECT_EQ(r.traces[0].type, 0xE8);
        EXPECT_EQ(r.traces[0].point, 0xEE);
        EXPECT_EQ(r.traces[0].kind, 15);
        EXPECT_EQ(bytes(r.traces[0].a, 4), bytes(element + 8, 4));
        EXPECT_EQ(bytes(r.traces[1].b, 4), bytes(element + 20, 4));
        EXPECT_EQ(r.traces[1].point, 0xEF);
        // waits is 0 or 1 and so doubles as the expected number of answers.
        ASSERT_EQ(r.answers.size(), waits);
        if (waits) {
          // Compares addresses: the answer must refer to the caller's element itself, not to a
          // copy.
          EXPECT_EQ(r.answers[0].entry, element);
          EXPECT_EQ(r.answers[0].function, 14);
          EXPECT_EQ(r.answers[0].operation, 0x11);
          EXPECT_EQ(r.answers[0].key_class, 0x10);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qrv
