// Return, transfer of control, link, internal call and the page hand-off, over chains of
// test programs.
#include <cstring>

#include "global/storage.h"
#include "platform/codeset/codeset.h"
#include "global/records/terminal_block.h"
#include "tests/commands/command_test.h"

namespace qrv {
namespace {

// Registers lambdas as the bodies of named test programs, starts a task with run and compares what
// the programs saw with what is left in the EIB and the terminal block. The lambdas write to
// locals of the test by reference, so the results can be checked once the task is over. A terminal
// takes part only after with_terminal has hooked terminal_ into the request block, and TearDown
// unhooks it again. A program that expects a refused command calls ignore first, because an
// unhandled condition abends the task.
class ProgramControlTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    terminal_.set_state(2);
    terminal_.set_terminal_id("T001");
  }
  void TearDown() override {
    h().block().terminal = nullptr;
    CommandTest::TearDown();
  }
  void with_terminal() { h().block().terminal = &terminal_; }
  // Condition numbers lie one above the response they stand for: ignoring 17 lets response 16 come
  // back to the program. Calls add up, as DefinitionCheck relies on when it ignores 28 and then
  // 71. The second slot holds the end entry.
  void ignore(vosk_program* p, uint16_t condition) {
    vosk_reg_entry list[2];
    vosk_reg(&list[0], condition, 0);
    vosk_list_end(&list[1]);
    vosk_ignore_condition(p, list);
  }
  TerminalBlock terminal_;
};

TEST_F(ProgramControlTest, LinkThenTransferPassingTheReceivedAreaThenReturn) {
  with_terminal();
  char area_a[12] = "AREA-OF-A..";
  void* c_received = nullptr;
  // The odd start value shows that control came back to CMDA after the link. Only then is it
  // overwritten, with 0, since CMDA itself was started without an area.
  uint16_t c_length = 0, a_length_after = 0xEEEE;
  program("CMDA", [&](vosk_program* p, int) {
    vosk_link(p, name8("CMDB").data(), area_a, 11, nullptr);
    a_length_after = vosk_be16(p->eib->eibcalen);
  });
  program("CMDB", [&](vosk_program* p, int) {
    // Handing on control.received unchanged makes this transfer copy-free. CMDC gets the address
    // of area_a, which belongs to the test and outlives both programs.
    vosk_xctl(p, name8("CMDC").data(), p->control.received, 11);
  });
  program("CMDC", [&](vosk_program* p, int) {
    c_received = p->control.received;
    c_length = vosk_be16(p->eib->eibcalen);
    vosk_return(p, nullptr, nullptr, 0);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(c_received, area_a);  // the same area, no copy
  EXPECT_EQ(std::string(eib().eibrsrce, 8), "CMDC    ");
  EXPECT_EQ(c_length, 11);
  EXPECT_EQ(a_length_after, 0);
}

TEST_F(ProgramControlTest, TransferWithAnotherAreaPassesACopy) {
  char own[8] = "MINE123";
  void* c_received = nullptr;
  std::string c_saw;
  uint8_t copy_class = 0;
  program("CMDA", [&](vosk_program* p, int) { vosk_link(p, name8("CMDB").data(), nullptr, 0, nullptr); });
  // CMDB received no area, so own is a different one and CMDC gets a copy in task storage. The 7
  // leaves out the closing null.
  program("CMDB", [&](vosk_program* p, int) { vosk_xctl(p, name8("CMDC").data(), own, 7); });
  program("CMDC", [&](vosk_program* p, int) {
    c_received = p->control.received;
    if (c_received != nullptr) {
      c_saw.assign(static_cast<char*>(c_received), vosk_be16(p->eib->eibcalen));
      copy_class = task_header(c_received)->type;
    }
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_NE(c_received, own);
  EXPECT_EQ(c_saw, "MINE123");
  EXPECT_EQ(copy_class, 0xD7);
}

TEST_F(ProgramControlTest, ReturnWithNextTransactionAndArea) {
  with_terminal();
  char area[6] = "HELLO";
  program("CMDA", [&](vosk_program* p, int) { vosk_return(p, "NEXT", area, 5); });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(terminal_.image + 0x1c), 4), "NEXT");
  ASSERT_NE(terminal_.comm_area, nullptr);
  EXPECT_NE(terminal_.comm_area, area);
  EXPECT_EQ(terminal_.comm_length, 5u);
  EXPECT_EQ(std::string(static_cast<char*>(terminal_.comm_area), 5), "HELLO");

  // From a linked program (level 2): INVREQ and no next transaction.
  std::memcpy(terminal_.image + 0x1c, "XXXX", 4);
  uint32_t b_resp = 0;
  program("CMDA", [&](vosk_program* p, int) { vosk_link(p, name8("CMDB").data(), nullptr, 0, nullptr); });
  program("CMDB", [&](vosk_program* p, int) {
    // With the condition ignored, the refused return comes back to CMDB, so the line after it can
    // note response 16. The XXXX set before the run makes it visible that the old next transaction
    // is cleared to nulls.
    ignore(p, 17);
    vosk_return(p, "NEXT", area, 5);
    b_resp = resp(*p->eib);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(b_resp, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(terminal_.image + 0x1c), 4), std::string(4, '\0'));

  // Without a terminal.
  h().block().terminal = nullptr;
  program("CMDA", [&](vosk_program* p, int) { vosk_return(p, "NEXT", nullptr, 0); });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(resp(eib()), 16u);
}

TEST_F(ProgramControlTest, NegativeAreaLengthsGiveLengerrAndRecordNothing) {
  with_terminal();
  char area[4] = "ABC";
  for (uint16_t fn : {0x0E02, 0x0E04, 0x0EF2, 0x0E08}) {
    uint32_t got = 0;
    bool b_ran = false;
    program("CMDB", [&](vosk_program*, int) { b_ran = true; });
    program("CMDA", [&](vosk_program* p, int) {
      ignore(p, 23);
      vosk_arglist l{};
      // The length is a big-endian halfword: FF FE is -2 when read as signed but 65534 as
      // unsigned, so a missing sign check would take the area as huge.
      unsigned char len[2] = {0xFF, 0xFE};
      l[1] = fn == 0x0E08 ? const_cast<char*>("NEXT") : const_cast<char*>("CMDB    ");
      l[2] = len;
      l[3] = area;
      vosk_command(p, VOSK_SLOT_KCPAP, fn, 0, 0, 0, 0, 0, l);
      got = resp(*p->eib);
    });
    terminal_.comm_area = nullptr;
    EXPECT_EQ(run("CMDA"), kTaskEnded) << fn;
    EXPECT_EQ(got, 22u) << fn;
    EXPECT_FALSE(b_ran) << fn;
    EXPECT_EQ(terminal_.comm_area, nullptr);
  }
}

TEST_F(ProgramControlTest, RecursiveLinksNeedAReentrantProgram) {
  program("CMDA", [&](vosk_program* p, int) { vosk_link(p, name8("CMDA").data(), nullptr, 0, nullptr); });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(abend_code(), "RPPT");

  h().define_program("CMDR", 0, 1);
  h().define_transaction("RENT", "CMDR");
  std::string inner_saw, outer_after;
  program("CMDR", [&](vosk_program* p, int starts) {
    auto* ws = static_cast<char*>(p->working_storage);
    // Start 1 is the outer run, start 2 the inner one. The inner run must find five nulls and not
    // OUTER, and its own INNER must be gone once the link returns, so the outer contents have to
    // be saved and put back around it.
    if (starts == 1) {
      std::memcpy(ws, "OUTER", 5);
      vosk_link(p, name8("CMDR").data(), nullptr, 0, nullptr);
      outer_after.assign(ws, 5);
    } else {
      inner_saw.assign(ws, 5);
      std::memcpy(ws, "INNER", 5);
    }
  });
  EXPECT_EQ(h().run_transaction("RENT"), kTaskEnded);
  EXPECT_EQ(inner_saw, std::string(5, '\0'));  // the copy kept at its start
  EXPECT_EQ(outer_after, "OUTER");

  // The outer working storage cannot be saved: the task abends "IRST".
  bool inner_ran = false;
  program("CMDR", [&](vosk_program* p, int starts) {
    if (starts > 1) {
      inner_ran = true;
      return;
    }
    // File operations fail from here on, which hits the saving of the outer storage. That comes
    // before the inner run, so inner_ran must stay false.
    h().fail_files_after(0);
    vosk_link(p, name8("CMDR").data(), nullptr, 0, nullptr);
  });
  EXPECT_EQ(h().run_transaction("RENT"), kTaskAbended);
  EXPECT_EQ(abend_code(), "IRST");
  EXPECT_FALSE(inner_ran);
}

TEST_F(ProgramControlTest, InternalCalls) {
  char area[4] = "ARG";
  program("CMDA", [&](vosk_program* p, int) { vosk_call(p, name8("CMDA").data(), area, 3); });
  EXPECT_EQ(run("CMDA"), kTaskAbended);
  EXPECT_EQ(abend_code(), "CURE");

  std::vector<uint8_t> kinds;
  std::string second_saw;
  program("CMDA", [&](vosk_program* p, int) {
    vosk_call(p, name8("CMDB").data(), area, 3);
    vosk_call(p, name8("CMDB").data(), area, 3);
  });
  // The module stays loaded between the two calls. The second call is therefore a re-entry that
  // finds starts at 2 and the working storage as the first one left it; a fresh load would give
  // starts 1 and lose KEPT1.
  program("CMDB", [&](vosk_program* p, int starts) {
    kinds.push_back(v().start_kind);
    auto* ws = static_cast<char*>(p->working_storage);
    if (starts == 1) std::memcpy(ws, "KEPT1", 5);
    else second_saw.assign(ws, 5);
    vosk_internal_return(p);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{kStartCall, kStartReenter}));
  EXPECT_EQ(second_saw, "KEPT1");
}

TEST_F(ProgramControlTest, LinkToAnotherSystemGoesToTheRemoteExitWithAsciiNames) {
  std::memcpy(area()->system_id, "SYSA", 4);
  bool b_ran = false;
  program("CMDB", [&](vosk_program*, int) { b_ran = true; });
  program("CMDA", [&](vosk_program* p, int) {
    vosk_link(p, name8("CMDB").data(), nullptr, 0, "SYSA");
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_TRUE(b_ran);

  // Without the remote exit: SYSIDERR.
  program("CMDA", [&](vosk_program* p, int) {
    ignore(p, 54);
    // SYSB is not the system's own id, unlike SYSA above, so CMDB is not run locally and the first
    // byte of eibrcode tells why.
    vosk_link(p, name8("CMDB").data(), nullptr, 0, "SYSB");
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(resp(eib()), 53u);
  EXPECT_EQ(eib().eibrcode[0], 0xD0);

  std::string seen_name, seen_sysid;
  uint32_t seen_resp = 0;
  // Stands in for the remote exit. Entry 1 of the list is the program name and entry 7 the system
  // id; both are copied at once, as the test looks at them after the command is over.
  h().record_slot(Slot::Filex, [&](void* arg) {
    void** l = static_cast<void**>(arg);
    seen_name.assign(static_cast<char*>(l[1]), 8);
    seen_sysid.assign(static_cast<char*>(l[7]), 4);
    vosk_set_be32(eib().eibresp, 27);  // the partner does not know the program
    return 0;
  });
  void* after[2] = {};
  char name_e[8], sysid_e[4];
  latin1_to_ebcdic("CMDB    ", name_e, 8);
  latin1_to_ebcdic("SYSB", sysid_e, 4);
  b_ran = false;
  program("CMDA", [&](vosk_program* p, int) { vosk_link(p, name8("CMDE").data(), nullptr, 0, nullptr); });
  program("CMDE", [&](vosk_program* p, int) {  // an EBCDIC program
    ignore(p, 28);
    vosk_arglist l{};
    l[1] = name_e;
    l[7] = sysid_e;
    vosk_command(p, VOSK_SLOT_KCPAP, 0x0E02, 0, 0, 0, 0, 0, l);
    // The exit sees translated names, but the caller's list must hold its own pointers again
    // afterwards, or a program that reuses the list would pass the wrong ones.
    after[0] = l[1];
    after[1] = l[7];
    seen_resp = resp(*p->eib);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_FALSE(b_ran);
  EXPECT_EQ(seen_name, "CMDB    ");
  EXPECT_EQ(seen_sysid, "SYSB");
  EXPECT_EQ(after[0], name_e);
  EXPECT_EQ(after[1], sysid_e);
  EXPECT_EQ(seen_resp, 27u);
}

TEST_F(ProgramControlTest, DefinitionCheck) {
  // The program's key is compared with mask, the value in the anchor, when flag is 1. Key 0x010000
  // shares a bit with mask 0x010000 and passes; with 0x020000 it shares none and gives 70. A key
  // of 0 passes even with the flag on, and with the flag at 0 the same mismatch passes too. A
  // disabled program gives 27/2, kinds 1 and 3 give 27/3.
  struct Case {
    uint8_t kind, disabled, flag;
    uint32_t key, mask;
    uint32_t resp, resp2;
  };
  const Case cases[] = {
      {0, 0, 1, 0x010000, 0x010000, 0, 0},   {0, 0, 1, 0x010000, 0x020000, 70, 0},
      {0, 0, 0, 0x010000, 0x020000, 0, 0},   {0, 0, 1, 0, 0, 0, 0},
      {0, 1, 0, 0, 0, 27, 2},                {1, 0, 0, 0, 0, 27, 3},
      {3, 0, 0, 0, 0, 27, 3},
  };
  for (const Case& k : cases) {
    h().forget_definitions();
    h().define_program("CMDB", k.kind);
    ProgramEntry* d = definition("CMDB");
    ASSERT_NE(d, nullptr);
    d->disabled = k.disabled;
    store_be24(d->security_key, k.key);
    store_be24(v().anchor->security, k.mask);
    // store_be24 fills bytes 0 to 2 of security; byte 3 switches the check on and is set back
    // after the loop.
    v().anchor->security[3] = k.flag;
    bool b_ran = false;
    uint8_t rcode = 0;
    program("CMDB", [&](vosk_program*, int) { b_ran = true; });
    program("CMDA", [&](vosk_program* p, int) {
      ignore(p, 28);
      ignore(p, 71);
      vosk_link(p, name8("CMDB").data(), nullptr, 0, nullptr);
      rcode = p->eib->eibrcode[0];
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp) << int(k.kind) << " " << k.key << " " << k.mask;
    EXPECT_EQ(resp2(eib()), k.resp2);
    EXPECT_EQ(b_ran, k.resp == 0);
    if (k.resp == 70) {
      EXPECT_EQ(rcode, 0xD6);
    }
  }
  v().anchor->security[3] = 0;

  // Undefined programs link when their module is found; names that cannot be paths do not.
  h().forget_definitions();
  bool b_ran = false;
  program("CMDB", [&](vosk_program*, int) { b_ran = true; });
  // A missing definition is no error in itself. The name with a path in it gets the same 27/3 as
  // NOSUCH, which has no module.
  for (const char* name : {"CMDB", "../CMDB", "NOSUCH"}) {
    b_ran = false;
    program("CMDA", [&](vosk_program* p, int) {
      ignore(p, 28);
      vosk_link(p, name8(name).data(), nullptr, 0, nullptr);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(b_ran, std::string(name) == "CMDB") << name;
    EXPECT_EQ(resp(eib()), std::string(name) == "CMDB" ? 0u : 27u) << name;
    if (std::string(name) != "CMDB") {
      EXPECT_EQ(resp2(eib()), 3u);
    }
  }
}

TEST_F(ProgramControlTest, PageHandOffRunsThePageProgramWithoutVectoring) {
  bool pager_ran = false, a_went_on = false;
  program("qrvzcspg", [&](vosk_program*, int) { pager_ran = true; });
  program("CMDA", [&](vosk_program* p, int) {
    vosk_page_handoff(p);
    a_went_on = true;
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_TRUE(pager_ran);
  EXPECT_TRUE(a_went_on);

  // A condition of the definition check stays in the EIB; no vectoring abends the task.
  h().define_program("qrvzcspg");
  definition("qrvzcspg")->disabled = 1;
  // Expected to be true again below: the disabled mark leaves response 27 but does not keep the
  // page program from running.
  pager_ran = false;
  uint32_t seen = 0;
  program("CMDA", [&](vosk_program* p, int) {
    vosk_page_handoff(p);
    seen = resp(*p->eib);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(seen, 27u);
  EXPECT_TRUE(pager_ran);
}

}  // namespace
}  // namespace qrv
