// Terminal-control commands on a fixture region: the task is the harness's task process,
// the terminal a forked class-1 requester that records every request it is handed and
// answers with the next scripted reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/codeset/codeset.h"
#include "terminal/qrvebms/terminal_rules.h"
#include "terminal/qrvebms/testing/terminal_side.h"

namespace qrv {
namespace {

using TerminalControl = TerminalFixture;

const std::string kNoAid = "";

// The first send only accumulates its output. The second pushes that out while the task stays in
// the conversation, so the terminal sees the requester busy; its own output waits until end() runs
// the syncpoint with task_end_sync set, and goes out with the requester idle.
TEST_F(TerminalControl, TwoSendsTheFirstWithRequest5TheSecondAtTaskEnd) {
  begin("");
  EXPECT_EQ(send("AB"), 0u);
  EXPECT_EQ(tb_.output_accumulated, 1);
  EXPECT_EQ(send("CD", 0x04), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, kRequesterBusy);
  EXPECT_EQ(seen[0].stream, S("1\0\0AB", 5));
  EXPECT_EQ(seen[1].state, kRequesterIdle);
  EXPECT_EQ(seen[1].stream, S("5\0\0CD", 5));
}

TEST_F(TerminalControl, SendThenReceiveIsOneRequestWithReadAfterWrite) {
  // An answer starts with the AID and a two-byte binary cursor position, here the apostrophe and
  // 5. These end up in the EIB, and only what follows them reaches the program.
  const std::string answer = std::string("'\0\5", 3) + "\x11" + A(5) + "XYZ";
  begin("", {answer});
  uint8_t wcc = 'C';
  EXPECT_EQ(send("AB", 0x04, &wcc), 0u);
  char into[100];
  // The asterisks show where the data stops: the seventh byte must still be one after six bytes
  // are received.
  std::memset(into, '*', sizeof into);
  EXPECT_EQ(receive(into, 100), 0u);
  EXPECT_EQ(received_length(), 6);
  EXPECT_EQ(std::string(into, 7), "\x11" + A(5) + "XYZ*");
  EXPECT_EQ(h_.eib().eibaid, '\'');
  EXPECT_EQ(vosk_be16(h_.eib().eibcposn), 5);
  EXPECT_EQ(h_.vector().attention_wanted, 1);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  // One request carries both commands: '5' and the WCC 'C' from the send, '6' for the read that
  // follows the write, then the data.
  EXPECT_EQ(seen[0].stream, "5C6AB");
  EXPECT_EQ(seen[1].state, kRequesterIdle);
  EXPECT_EQ(seen[1].stream, "");  // task end without output: request 6, length 0
}

// The input given to begin() is there when the task starts, so the receive takes it and clears
// input_available. The single hand-over seen is the one at task end, which proves that no read was
// sent.
TEST_F(TerminalControl, TerminalStartedTaskReceivesItsInputWithoutARequest) {
  const std::string input = std::string("1\0\7", 3) + "\x11" + A(3) + "HI";
  begin(input);
  EXPECT_EQ(tb_.input_available, 1);
  EXPECT_EQ(h_.eib().eibaid, '1');
  EXPECT_EQ(vosk_be16(h_.eib().eibcposn), 7);
  char into[10] = {};
  EXPECT_EQ(receive(into, 10), 0u);
  EXPECT_EQ(received_length(), 5);
  EXPECT_EQ(std::string(into, 5), "\x11" + A(3) + "HI");
  EXPECT_EQ(tb_.input_available, 0);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, kRequesterIdle);
}

struct ReceiveCase {
  const char* what;
  std::string answer;
  uint16_t length;
  // 0x01 asks for the read buffer form, so the request begins with '2' instead of '6'.
  uint8_t option6;
  std::string request;   // what the terminal was sent
  uint8_t aid;
  std::string data;      // what the program got
};

TEST_F(TerminalControl, ReceiveWithoutInputSendsAReadRequest) {
  const ReceiveCase cases[] = {
      {"read modified", std::string("'\0\0", 3) + "\x11" + A(1) + "ABCD", 100, 0,
       S("6\0\0", 3), '\'', "\x11" + A(1) + "ABCD"},
      {"short length", std::string("'\0\0", 3) + "\x11" + A(1) + "ABCD", 2, 0, S("6\0\0", 3),
       '\'', "\x11" + A(1).substr(0, 1)},
      {"read buffer", std::string("'\0\0", 3) + "XY", 100, 0x01, S("2\0\0", 3), '\'', "XY"},
      {"clear", std::string("_\0\0", 3), 100, 0, S("6\0\0", 3), '_', ""},
  };
  for (const ReceiveCase& rc : cases) {
    SCOPED_TRACE(rc.what);
    begin("", {rc.answer});
    char into[100] = {};
    EXPECT_EQ(receive(into, rc.length, rc.option6), 0u);
    EXPECT_EQ(h_.eib().eibaid, rc.aid);
    EXPECT_EQ(received_length(), rc.data.size());
    EXPECT_EQ(std::string(into, rc.data.size()), rc.data);
    std::vector<Seen> seen = end();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, kRequesterBusy);
    EXPECT_EQ(seen[0].stream, rc.request);
    // end() has closed the write end of the pipe, so the next begin() needs a new one. The pipe
    // made after the last case is closed by TearDown.
    ASSERT_EQ(pipe(fds_), 0);
  }
}

TEST_F(TerminalControl, ReceiveSetReturnsTaskStorageOfTheDataLength) {
  begin("", {std::string("'\0\0", 3) + "ABCDEF"});
  void* p = reinterpret_cast<void*>(1);
  // The length field starts at zero to show that, in this form, it returns the length and sets no
  // limit on the data.
  vosk_set_be16(len16_, 0);
  EXPECT_EQ(command(0x0402, {nullptr, nullptr, &p, len16_}, {0, 0x01}), 0u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(task_header(p)->type, 0xDE);
  EXPECT_EQ(received_length(), 6);
  EXPECT_EQ(std::memcmp(p, "ABCDEF", 6), 0);
  end();
}

TEST_F(TerminalControl, ReceiveSetWithoutStorageAbendsMusr) {
  begin("", {std::string("'\0\0", 3) + "ABCDEF"});
  // A value other than null, so that the check below proves the failing command cleared the
  // pointer.
  void* p = reinterpret_cast<void*>(1);
  h_.fail_storage_after(1);  // the read request is built, the receive buffer is not
  command(0x0402, {nullptr, nullptr, &p, len16_}, {0, 0x01});
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(abend(), "MUSR");
  h_.fail_storage_after(-1);
  end();
}

TEST_F(TerminalControl, AReceiveWhoseTerminalEndedAbendsAtni) {
  begin("", {kKillTerminal});
  char into[10] = {};
  receive(into, 10);  // the terminal's process is killed once it has the read request
  EXPECT_EQ(abend(), "ATNI");
  EXPECT_EQ(h_.block().state, kRequesterIdle);
  EXPECT_EQ(h_.block().pcb->partner.get(), nullptr);
  // The first abend is wiped so that the second ATNI can only come from the second receive.
  h_.vector().abend_status = 0;
  std::memset(h_.vector().abend_code, ' ', 4);
  receive(into, 10);  // the conversation stays lost: nothing is handed over
  EXPECT_EQ(abend(), "ATNI");
  // end() does not fit here, since it expects the terminal side to exit with 0; a process ended by
  // a signal is reported as 128 plus the signal number. Clearing child_ keeps TearDown from
  // killing and waiting for it again.
  EXPECT_EQ(wait_child(child_, 10000), 128 + SIGKILL);
  child_ = 0;
}

// The first two commands each give a request of their own. The disconnect shows as a flag in the
// vector and as the final '0' request, handed over with the requester idle.
TEST_F(TerminalControl, EraseUnprotectedPrintAndDisconnect) {
  begin("");
  EXPECT_EQ(command(0x0418, {}), 0u);
  EXPECT_EQ(command(0x041C, {}), 0u);
  EXPECT_EQ(command(0x0414, {}), 0u);
  EXPECT_EQ(h_.vector().pc.disconnect, 1);
  // The task-process main program turns the disconnect into the next transaction X'FF'"DIS".
  std::memcpy(h_.vector().pc.transaction, "\xFF" "DIS", 4);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].stream, S("?\0\0", 3));
  EXPECT_EQ(seen[1].stream, S("1H\0", 3));
  EXPECT_EQ(seen[2].state, kRequesterIdle);
  EXPECT_EQ(seen[2].stream, S("0\0\0", 3));
}

TEST_F(TerminalControl, EbcdicProgramGivesAndTakesEbcdic) {
  const std::string answer = std::string("'\0\0", 3) + "\x11" + A(2) + "XY";
  begin("", {answer});
  h_.vector().ebcdic = 1;
  uint8_t wcc = 0xC3;  // 'C' in the EBCDIC code table
  // The bytes are a set-buffer-address order, address 1 and "AB" in EBCDIC: 0x40 0xC1 must reach
  // the terminal as A(1), and 0xC1 0xC2 as the letters.
  EXPECT_EQ(send("\x11\x40\xC1\xC1\xC2", 0, &wcc), 0u);
  char into[20] = {};
  EXPECT_EQ(receive(into, 20), 0u);
  EXPECT_EQ(h_.eib().eibaid, 0x7D);  // the apostrophe in EBCDIC
  ASSERT_EQ(received_length(), 5);
  EXPECT_EQ(static_cast<uint8_t>(into[0]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(into[1]), ds::code_to_ebcdic(A(2)[0]));
  EXPECT_EQ(static_cast<uint8_t>(into[2]), ds::code_to_ebcdic(A(2)[1]));
  EXPECT_EQ(static_cast<uint8_t>(into[3]), latin1_to_ebcdic('X'));
  h_.vector().ebcdic = 0;
  std::vector<Seen> seen = end();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].stream, std::string("1C6") + "\x11" + A(1) + "AB");
}

TEST_F(TerminalControl, RefusalsOfTheFrameAndOfSend) {
  begin("");
  // Unsupported form.
  command(0x0404, {}, {0x80});
  EXPECT_EQ(abend(), "FUNC");
  // Unknown function.
  EXPECT_EQ(command(0x04FE, {}), 1u);
  // Missing arguments.
  vosk_set_be16(len16_, 2);
  command(0x0404, {nullptr, len16_});
  EXPECT_EQ(abend(), "EXIF");
  command(0x0404, {data_.data()});
  EXPECT_EQ(abend(), "EXIF");
  // Too long: nothing is accumulated.
  EXPECT_EQ(send(std::string(9998, 'x')), 22u);
  EXPECT_EQ(h_.eib().eibrcode[0], 0xE1);
  EXPECT_EQ(tb_.output_accumulated, 0);
  // 9997 is the longest data accepted: with the three bytes in front of it the request is 10000
  // bytes, the size checked below.
  EXPECT_EQ(send(std::string(9997, 'y')), 0u);
  // No storage: NOSTG, the flags as they were; the next send is sent whole.
  h_.fail_storage_after(0);
  EXPECT_EQ(send("LOST"), 42u);
  EXPECT_EQ(h_.eib().eibrcode[0], 0xE2);
  // The send of LOST had already pushed out the 9997 bytes when it ran out of storage, so nothing
  // is pending and KEPT starts a request of its own.
  EXPECT_EQ(tb_.output_accumulated, 0);
  h_.fail_storage_after(-1);
  EXPECT_EQ(send("KEPT"), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].stream.size(), 10000u);
  EXPECT_EQ(seen[1].stream, S("1\0\0KEPT", 7));
}

// The terminal side puts an element on the waiting task's chain and holds the scripted answer back
// until the task has taken it off. One receive must therefore dispatch the element through the
// Kcpin slot, go on waiting, and then return the answer.
TEST_F(TerminalControl, ParticipantElementWhileWaitingIsDispatchedThenTheAnswer) {
  std::vector<void*> served;
  h_.record_slot(Slot::Kcpin, [&](void* element) {
    served.push_back(element);
    return 0;
  });
  begin("", {kInjectParticipant, std::string("'\0\0", 3) + "OK"});
  char into[10] = {};
  EXPECT_EQ(receive(into, 10), 0u);
  EXPECT_EQ(served.size(), 1u);
  EXPECT_EQ(std::string(into, 2), "OK");
  EXPECT_EQ(tb_.pending_element, nullptr);
  end();
}

TEST_F(TerminalControl, MidTaskSyncpointSendsNothing) {
  begin("");
  EXPECT_EQ(send("AB"), 0u);
  // task_end_sync is still 0 here, which is what differs from the same call in end(): the output
  // stays accumulated until the real task end.
  reinterpret_cast<NoArgEntry>(h_.vector().slots[static_cast<int>(Slot::Bmssy)])();
  EXPECT_EQ(tb_.output_accumulated, 1);
  EXPECT_EQ(h_.block().state, kRequesterBusy);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stream, S("1\0\0AB", 5));
}

TEST_F(TerminalControl, TheDemoProgramSendsItsFormAndLeavesOnClear) {
  ASSERT_TRUE(kTransactionPath);
  h_.define_program("DEMOPGM");
  ::setenv("ZJMAPP", QRV_BUILD_DIR "/maps", 1);
  // The only reply is a clear without data, which must make the program leave after its first
  // screen.
  begin("", {std::string("_\0\0", 3)});
  EXPECT_EQ(h_.run("DEMOPGM"), kTaskEnded);
  std::vector<Seen> seen = end();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, kRequesterBusy);
  // Erase/write; 80 columns, keyboard restored, tags reset; read modified.
  EXPECT_EQ(seen[0].stream.substr(0, 3), "5" + std::string(1, ds::code_char(0x33)) + "6");
  EXPECT_NE(seen[0].stream.find("DEMO - CUSTOMER VISITS"), std::string::npos);
  EXPECT_NE(seen[0].stream.find("ENTER show/update  PF5 log  PF6 remind  CLEAR leave  PF3 end"), std::string::npos);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].state, kRequesterIdle);
  EXPECT_EQ(seen[1].stream, "");
  h_.forget_definitions();
}

TEST(TerminalBlockRules, NewConversationClearsTheImageAndThePendingElementOnly) {
  TerminalBlock tb;
  std::memset(tb.image, 0x5A, sizeof tb.image);
  uint8_t request[4];
  int pending;
  tb.request = request;
  tb.request_length = 4;
  tb.comm_length = 9;
  tb.input_available = 1;
  tb.output_accumulated = 1;
  tb.pending_element = &pending;
  clear_for_new_conversation(&tb);
  for (uint8_t b : tb.image) ASSERT_EQ(b, 0);
  EXPECT_EQ(tb.pending_element, nullptr);
  // These fields lie outside the image, so a request and its flags must survive the change of
  // conversation.
  EXPECT_EQ(tb.request, request);
  EXPECT_EQ(tb.request_length, 4u);
  EXPECT_EQ(tb.comm_length, 9u);
  EXPECT_EQ(tb.input_available, 1);
  EXPECT_EQ(tb.output_accumulated, 1);
}

}  // namespace
}  // namespace qrv
