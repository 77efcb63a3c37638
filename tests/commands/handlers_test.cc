// Handler registration, handler stacking, handle abend and abend.
#include <cstring>

#include "tests/commands/command_test.h"

namespace qrv {
namespace {

using HandlerTest = CommandTest;

constexpr uint16_t kLengerr = 23;  // condition number of EIBRESP 22
// The response value is one less than the condition number, so this condition is seen as EIBRESP
// 16.
constexpr uint16_t kInvreq = 17;

// Builds a terminated list from number and label pairs. The terminator takes one of the 90 places,
// so a caller may pass up to 89 pairs; the length is not checked.
int handle(vosk_program* p, std::initializer_list<std::pair<uint16_t, uint16_t>> entries) {
  vosk_reg_entry list[90];
  int i = 0;
  for (auto [n, value] : entries) vosk_reg(&list[i++], n, value);
  vosk_list_end(&list[i]);
  return vosk_handle_condition(p, list);
}

// The shortest way to raise LENGERR: a request for 0 bytes. The return value is the label of the
// handler that takes the condition, which is how the tests see where control would go.
int getmain0(vosk_program* p) {
  void* got = nullptr;
  return vosk_getmain(p, &got, 0, 0, nullptr, 0);
}

TEST_F(HandlerTest, ConditionsGoToTheirHandlerAreIgnoredOrAbend) {
  int answer = -1;
  program("CMDA", [&](vosk_program* p, int) {
    handle(p, {{kLengerr, 7}});
    answer = getmain0(p);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(answer, 7);

  // Nothing was pushed, so the pop raises INVREQ. Ignoring it gives the continue answer, while the
  // response fields still report the condition.
  program("CMDA", [&](vosk_program* p, int) {
    vosk_reg_entry list[2];
    vosk_reg(&list[0], kInvreq, 0);
    vosk_list_end(&list[1]);
    vosk_ignore_condition(p, list);
    answer = vosk_pop_handle(p);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(answer, VOSK_CONTINUE);
  EXPECT_EQ(resp(eib()), 16u);
  EXPECT_EQ(eib().eibrcode[0], 0xE0);

  // Label 7 from the first program is gone, since this is a new task. With neither handler nor
  // ignore, LENGERR becomes an abend.
  program("CMDA", [&](vosk_program* p, int) { getmain0(p); });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(abend_code(), "AEIV");
}

TEST_F(HandlerTest, RegistrationListsStayInsideTheTables) {
  struct Case {
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    int slot;          // condition slot to look at
    uint16_t want;
  };
  // Numbers above 100 share slot 100. The value 65534 is the largest that is not the terminator
  // X'FFFF', so it tests the upper end of that range.
  const std::vector<Case> cases = {
      {{{101, 9}}, 100, 9},
      {{{150, 10}}, 100, 10},
      {{{65534, 11}}, 100, 11},
      {{{0, 12}, {kLengerr, 13}}, kLengerr, 13},  // 0 skipped, the list goes on
  };
  for (const Case& k : cases) {
    uint16_t got = 0, untouched = 0;
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[8];
      int i = 0;
      for (auto [n, value] : k.entries) vosk_reg(&list[i++], n, value);
      vosk_list_end(&list[i]);
      vosk_handle_condition(p, list);
      got = v().top->condition_slot(k.slot);
      // Slot 99 lies next to the shared slot. It is compared with the template level, from which
      // the expected untouched value is taken, to catch a store that lands one place too low.
      untouched = v().top->condition_slot(99);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(untouched, v().template_level->condition_slot(99));
  }

  // A first entry X'FFFF' changes nothing; a list without terminator ends after 85 entries.
  bool same = false;
  uint16_t aid34 = 0;
  program("CMDA", [&](vosk_program* p, int) {
    HandlerStore before = v().top->handlers;
    vosk_reg_entry end[1];
    vosk_list_end(&end[0]);
    vosk_handle_condition(p, end);
    same = std::memcmp(&before, &v().top->handlers, sizeof before) == 0;
    vosk_reg_entry list[100];
    // Indexes 0 to 84 hold numbers 35 to 119, and index 85 is the first to hold 34. Had reading
    // gone one entry further, slot 34 would contain 5 and not 0.
    for (int i = 0; i < 100; ++i) vosk_reg(&list[i], i < 85 ? 35 + i : 34, 5);
    vosk_handle_aid(p, list);  // 35.. are outside; the 86th entry (34) is never read
    aid34 = v().top->attention_slot(34);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_TRUE(same);
  EXPECT_EQ(aid34, 0);
}

TEST_F(HandlerTest, PushAndPopStackTheTables) {
  bool restored = false;
  int third = -1;
  program("CMDA", [&](vosk_program* p, int) {
    handle(p, {{kLengerr, 7}});
    const HandlerStore first = v().top->handlers;
    vosk_push_handle(p);
    // A push saves the current tables and puts the template's values in their place, so label 7 is
    // out of force until the matching pop.
    EXPECT_EQ(v().top->condition_slot(kLengerr), v().template_level->condition_slot(kLengerr));
    handle(p, {{kLengerr, 8}});
    vosk_push_handle(p);
    vosk_pop_handle(p);
    // The second push had saved label 8, so the first pop brings back 8; the next one brings back
    // the tables with label 7.
    EXPECT_EQ(v().top->condition_slot(kLengerr), 8);
    vosk_pop_handle(p);
    restored = std::memcmp(&first, &v().top->handlers, sizeof first) == 0;
    // The third pop finds nothing: INVREQ, which the restored tables do not handle.
    handle(p, {{kInvreq, 9}});
    third = vosk_pop_handle(p);
    EXPECT_EQ(v().top->saves, nullptr);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_TRUE(restored);
  EXPECT_EQ(third, 9);

  program("CMDA", [&](vosk_program* p, int) {
    // With 0, the next storage request fails, so the push cannot get its save area and the task
    // abends.
    h().fail_storage_after(0);
    vosk_push_handle(p);
  });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(abend_code(), "MATP");
}

TEST_F(HandlerTest, HandleAbendLabelIsTakenByAnAbend) {
  int answer = -1;
  program("CMDA", [&](vosk_program* p, int) {
    vosk_handle_abend_label(p, 5);
    // The exit takes the abend: the call answers with label 5 and the task ends normally, yet the
    // abend code stays recorded.
    answer = vosk_abend(p, "USR1", 0, 0);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(answer, 5);
  EXPECT_EQ(abend_code(), "USR1");
}

TEST_F(HandlerTest, AnEbcdicProgramGivesItsAbendCodeInEbcdic) {
  program("CMDE", [&](vosk_program* p, int) {
    // The code is passed as raw EBCDIC bytes, and the check below expects the recorded code in
    // ASCII.
    const char code[4] = {'\xE4', '\xE2', '\xD9', '\xF1'};  // "USR1"
    vosk_abend(p, code, 0, 0);
  });
  EXPECT_EQ(run("CMDE"), kTaskAbended);
  EXPECT_EQ(abend_code(), "USR1");
}

TEST_F(HandlerTest, HandleAbendProgramMustBeUsable) {
  h().define_program("DISPROG", 0);
  h().define_program("REMPROG", 2);
  h().define_program("CMDB", 0);
  ASSERT_NE(definition("DISPROG"), nullptr);
  definition("DISPROG")->disabled = 1;

  struct Case {
    const char* name;
    uint32_t resp2;  // 0: accepted
  };
  // The undefined name ../X answers 3 where the undefined NOSUCH answers 1, so the form of a name
  // is refused separately from a missing definition.
  for (Case k : {Case{"NOSUCH", 1}, Case{"DISPROG", 2}, Case{"REMPROG", 9}, Case{"../X", 3},
                 Case{"CMDB", 0}}) {
    // The marker 0xEE would survive if the program stopped before copying the state, and would
    // fail both checks below.
    uint8_t state = 0xEE;
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[2];
      vosk_reg(&list[0], 28, 0);  // PGMIDERR ignored
      vosk_list_end(&list[1]);
      vosk_ignore_condition(p, list);
      const std::string n = name8(k.name);
      vosk_handle_abend_program(p, n.data());
      state = v().top->handlers.abend_state;
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded) << k.name;
    if (k.resp2 == 0) {
      EXPECT_EQ(resp(eib()), 0u);
      EXPECT_EQ(state, 1);
      EXPECT_FALSE(h().loaded("CMDB"));  // released again at once
    } else {
      EXPECT_EQ(resp(eib()), 27u) << k.name;
      EXPECT_EQ(resp2(eib()), k.resp2) << k.name;
      EXPECT_EQ(eib().eibrcode[0], 0x01);
      EXPECT_EQ(state, 0);
    }
  }
}

// State 0 means no exit, 1 an active one and 2 a cancelled one. Cancel and reset leave 0 alone;
// after a label sets 1, cancel makes it 2 and reset makes it 1 again.
TEST_F(HandlerTest, CancelAndResetChangeOnlyAnActiveState) {
  std::vector<uint8_t> states;
  program("CMDA", [&](vosk_program* p, int) {
    vosk_handle_abend_cancel(p);
    states.push_back(v().top->handlers.abend_state);
    vosk_handle_abend_reset(p);
    states.push_back(v().top->handlers.abend_state);
    vosk_handle_abend_label(p, 4);
    vosk_handle_abend_cancel(p);
    states.push_back(v().top->handlers.abend_state);
    vosk_handle_abend_reset(p);
    states.push_back(v().top->handlers.abend_state);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(states, (std::vector<uint8_t>{0, 0, 2, 1}));
}

TEST_F(HandlerTest, AbendWithCancelSpendsTheExitsOfEveryLevelAboveTheBase) {
  std::vector<uint8_t> states;
  auto body = [&](const char* next) {
    // The next name is captured by value, because it is a parameter of the outer function and is
    // gone once that function has returned this program.
    return [&, next](vosk_program* p, int) {
      vosk_handle_abend_label(p, 4);
      if (next != nullptr) {
        const std::string n = name8(next);
        vosk_link(p, n.data(), nullptr, 0, nullptr);
        // A level that links stops here, so the abend below is issued by the deepest program
        // alone.
        return;
      }
      v().pc.dump_wanted = 1;
      vosk_abend(p, "CANC", 1, 1);
      // The abend call returns to its program even though the task is abending, so the levels can
      // still be walked. From the top they are CMDC, CMDB and CMDA, each spent to 2, and then the
      // base level with 0.
      for (ProgramLevel* l = v().top; l != nullptr; l = l->previous) {
        states.push_back(l->handlers.abend_state);
      }
    };
  };
  program("CMDA", body("CMDB"));
  program("CMDB", body("CMDC"));
  program("CMDC", body(nullptr));
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(abend_code(), "CANC");
  EXPECT_EQ(states, (std::vector<uint8_t>{2, 2, 2, 0}));
  EXPECT_EQ(v().pc.dump_wanted, 0);  // option byte 4 = 1: no dump
}

}  // namespace
}  // namespace qrv
