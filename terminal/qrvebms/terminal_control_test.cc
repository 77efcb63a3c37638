// Terminal-control commands on a fixture region: the task is the harness's task process,
// the terminal a forked class-1 requester that records every request it is handed and
// answers with the next scripted reply.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/chain.h"
#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/storage.h"
#include "outside/regionbuild/test_support.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"
#include "task/records/exec_vector.h"
#include "task/testing/harness.h"
#include "terminal/datastream/datastream.h"
#include "terminal/qrvebms/terminal_rules.h"

namespace qrv {
namespace {

using testing::Requester;

std::string A(uint32_t address) {
  uint8_t c[2];
  ds::encode_address(address, c);
  return std::string(reinterpret_cast<char*>(c), 2);
}
std::string S(const char* p, size_t n) { return std::string(p, n); }

// What the terminal side was handed: the task's requester state after the hand-over (2 the
// task waits for an answer, 1 it sent its last) and the stream.
struct Seen {
  uint8_t state;
  std::string stream;
};

// The sample programs are found along ZJTRANP.
const bool kTransactionPath = (::setenv("ZJTRANP", QRV_BUILD_DIR "/mods", 1), true);

// A reply of "B8" makes the terminal side first give the waiting task a participant element.
const std::string kInjectParticipant = "B8";

bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int terminal_side(GlobalRequestAnchor* anchor, const std::string& input,
                  std::vector<std::string> replies, int out) {
  testing::begin_child(anchor);
  Requester t;
  t.tb.set_terminal_id("T001");
  if (t.call(0) != 0) return 20;
  if (!input.empty()) t.stream(input.data(), static_cast<uint32_t>(input.size()));
  size_t next = 0;
  uint8_t response = t.call(4);
  for (;;) {
    if (response != 0) return 21;
    const uint8_t st = t.rb.state;
    const uint32_t n = t.tb.request_length;
    if (!write_all(out, &st, 1) || !write_all(out, &n, 4)) return 22;
    if (n != 0 && !write_all(out, t.tb.request, n)) return 22;
    if (t.tb.request != nullptr) task_free(&t.rb, t.tb.request);
    t.tb.request = nullptr;
    t.tb.request_length = 0;
    if (st != kRequesterBusy) break;
    std::string reply = next < replies.size() ? replies[next++] : "";
    if (reply == kInjectParticipant) {
      RegionArea* area = process_state().area;
      lock_area();
      Pcb* task = t.rb.pcb->partner.get();
      ElementHeader* e = region_get(area, 32, 0xB8);
      if (task == nullptr || e == nullptr) return 23;
      std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, 24);
      e->link.clear();
      reinterpret_cast<uint8_t*>(e)[9] = 4;  // the task-control component
      chain_append<4>(task->elements, e);
      post_process(task);
      unlock_area();
      // The reply follows once the task has taken the element off its chain.
      bool waiting = true;
      for (int i = 0; waiting && i < 10000; ++i) {
        lock_area();
        waiting = chain_contains<4>(task->elements, e);
        unlock_area();
        if (waiting) usleep(1000);
      }
      if (waiting) return 25;
      reply = next < replies.size() ? replies[next++] : "";
    }
    if (!reply.empty()) t.stream(reply.data(), static_cast<uint32_t>(reply.size()));
    response = t.call(5);
  }
  return t.call(2) == 0 ? 0 : 24;
}

class TerminalControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.ok()) << h_.error();
    ExecVector& v = h_.vector();
    // The terminal control module, and interval control and the date module the DEMO's
    // title asks.
    for (auto [module, entry] : {std::pair{"qrvebms", "QRVEBMS"}, {"qrvesche", "QRVESCHE"},
                                 {"qrvedate", "QRVEDATE"}}) {
      LoadStatus st = loader().load(module);
      ASSERT_TRUE(st.ok()) << st.text;
      CallPin pin;
      st = loader().enter(entry, &pin);
      ASSERT_TRUE(st.ok()) << st.text;
      ASSERT_EQ(reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&v), 0);
    }
    ASSERT_NE(v.slots[static_cast<int>(Slot::Tcpap)], nullptr);
    h_.block().terminal = &tb_;
    ASSERT_EQ(pipe(fds_), 0);
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      wait_child(child_, 5000);
    }
    close(fds_[0]);
    close(fds_[1]);
  }

  // The terminal sends `input` (none: a start without input) and the task takes it.
  void begin(const std::string& input, const std::vector<std::string>& replies = {}) {
    GlobalRequestAnchor* anchor = h_.region().anchor();
    const int out = fds_[1];
    child_ = fork_child([=] { return terminal_side(anchor, input, replies, out); });
    RegionArea* area = h_.region().area();
    Pcb* pcb = h_.block().pcb;
    ASSERT_TRUE(wait_until([&] { return area->general_queue.raw() != 0 || pcb->elements.raw() != 0; },
                           10000));
    h_.start_task();
    GlobalRequestBlock& rb = h_.block();
    rb.request = 3;
    h_.vector().anchor->kj_greq(&rb);
    ASSERT_EQ(rb.response, 0);
    ASSERT_EQ(rb.state, kRequesterBusy);
    reinterpret_cast<NoArgEntry>(h_.vector().slots[static_cast<int>(Slot::Bmsti)])();
  }

  // Task end: the syncpoint's call, then what the terminal side saw.
  std::vector<Seen> end() {
    ExecVector& v = h_.vector();
    v.task_end_sync = 1;
    reinterpret_cast<NoArgEntry>(v.slots[static_cast<int>(Slot::Bmssy)])();
    v.task_end_sync = 0;
    EXPECT_EQ(h_.block().state, kRequesterIdle);
    EXPECT_EQ(wait_child(child_, 10000), 0);
    child_ = 0;
    close(fds_[1]);
    fds_[1] = -1;
    std::vector<Seen> seen;
    for (;;) {
      uint8_t st;
      uint32_t n;
      if (read(fds_[0], &st, 1) != 1 || read(fds_[0], &n, 4) != 4) break;
      std::string s(n, '\0');
      size_t got = 0;
      while (got < n) {
        ssize_t r = read(fds_[0], s.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      seen.push_back({st, s});
    }
    return seen;
  }

  // Issues a terminal-control command: `args` numbered from 1 (null: absent), option bytes
  // 3 to 7.
  uint32_t command(uint16_t fn, std::vector<void*> args, std::vector<uint8_t> options = {}) {
    vosk_arg0 a0{};
    vosk_set_be16(a0.fn, fn);
    for (size_t i = 0; i < options.size() && i < 5; ++i) a0.opt[2 + i] = options[i];
    void* list[17] = {};
    for (size_t n = 1; n <= args.size() && n <= 16; ++n) {
      list[n] = args[n - 1];
      if (list[n] != nullptr) a0.opt[(n - 1) / 8] |= static_cast<uint8_t>(0x80 >> ((n - 1) % 8));
    }
    list[0] = &a0;
    ExecVector& v = h_.vector();
    reinterpret_cast<ArgListEntry>(v.slots[static_cast<int>(Slot::Tcpap)])(list);
    return vosk_be32(h_.eib().eibresp);
  }
  uint32_t send(const std::string& data, uint8_t option5 = 0, uint8_t* wcc = nullptr) {
    data_ = data;
    vosk_set_be16(len16_, static_cast<uint16_t>(data.size()));
    return command(0x0404, {data_.data(), len16_, nullptr, nullptr, nullptr, wcc},
                   {0, 0, option5});
  }
  uint32_t receive(char* into, uint16_t length, uint8_t option6 = 0) {
    vosk_set_be16(len16_, length);
    return command(0x0402, {nullptr, nullptr, into, len16_}, {0, 0, 0, option6});
  }
  uint16_t received_length() const { return vosk_be16(len16_); }
  std::string abend() const { return std::string(h_vector().abend_code, 4); }
  const ExecVector& h_vector() const { return const_cast<TaskHarness&>(h_).vector(); }

  TaskHarness h_;
  TerminalBlock tb_{};
  int fds_[2] = {-1, -1};
  pid_t child_ = 0;
  std::string data_;
  uint8_t len16_[2] = {};
};

const std::string kNoAid = "";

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
  const std::string answer = std::string("'\0\5", 3) + "\x11" + A(5) + "XYZ";
  begin("", {answer});
  uint8_t wcc = 'C';
  EXPECT_EQ(send("AB", 0x04, &wcc), 0u);
  char into[100];
  std::memset(into, '*', sizeof into);
  EXPECT_EQ(receive(into, 100), 0u);
  EXPECT_EQ(received_length(), 6);
  EXPECT_EQ(std::string(into, 7), "\x11" + A(5) + "XYZ*");
  EXPECT_EQ(h_.eib().eibaid, '\'');
  EXPECT_EQ(vosk_be16(h_.eib().eibcposn), 5);
  EXPECT_EQ(h_.vector().attention_wanted, 1);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].stream, "5C6AB");
  EXPECT_EQ(seen[1].state, kRequesterIdle);
  EXPECT_EQ(seen[1].stream, "");  // task end without output: request 6, length 0
}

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
    ASSERT_EQ(pipe(fds_), 0);
  }
}

TEST_F(TerminalControl, ReceiveSetReturnsTaskStorageOfTheDataLength) {
  begin("", {std::string("'\0\0", 3) + "ABCDEF"});
  void* p = reinterpret_cast<void*>(1);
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
  void* p = reinterpret_cast<void*>(1);
  h_.fail_storage_after(1);  // the read request is built, the receive buffer is not
  command(0x0402, {nullptr, nullptr, &p, len16_}, {0, 0x01});
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(abend(), "MUSR");
  h_.fail_storage_after(-1);
  end();
}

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
  EXPECT_EQ(send(std::string(9997, 'y')), 0u);
  // No storage: NOSTG, the flags as they were; the next send is sent whole.
  h_.fail_storage_after(0);
  EXPECT_EQ(send("LOST"), 42u);
  EXPECT_EQ(h_.eib().eibrcode[0], 0xE2);
  EXPECT_EQ(tb_.output_accumulated, 0);
  h_.fail_storage_after(-1);
  EXPECT_EQ(send("KEPT"), 0u);
  std::vector<Seen> seen = end();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].stream.size(), 10000u);
  EXPECT_EQ(seen[1].stream, S("1\0\0KEPT", 7));
}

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
  begin("", {std::string("_\0\0", 3)});
  EXPECT_EQ(h_.run("DEMOPGM"), kTaskEnded);
  std::vector<Seen> seen = end();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, kRequesterBusy);
  EXPECT_EQ(seen[0].stream.substr(0, 3), "5C6");  // erase/write, keyboard restored, read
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
  EXPECT_EQ(tb.request, request);
  EXPECT_EQ(tb.request_length, 4u);
  EXPECT_EQ(tb.comm_length, 9u);
  EXPECT_EQ(tb.input_available, 1);
  EXPECT_EQ(tb.output_accumulated, 1);
}

}  // namespace
}  // namespace qrv
