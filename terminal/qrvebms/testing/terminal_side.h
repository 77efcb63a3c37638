// The terminal side of the terminal-control and BMS tests: a forked class-1 requester that
// records every request it is handed and answers with the next scripted reply, and a
// fixture whose task is the harness's task process with qrvebms loaded as the initialiser
// loads it.
#pragma once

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
#include "platform/loader/loader.h"
#include "task/records/exec_vector.h"
#include "task/testing/harness.h"
#include "terminal/datastream/datastream.h"

namespace qrv {
namespace {

using testing::Requester;

std::string A(uint32_t address) {
  uint8_t c[2];
  ds::encode_address(address, c);
  return std::string(reinterpret_cast<char*>(c), 2);
}
[[maybe_unused]] std::string S(const char* p, size_t n) { return std::string(p, n); }

// What the terminal side was handed: the task's requester state after the hand-over (2 the
// task waits for an answer, 1 it sent its last) and the stream.
struct Seen {
  uint8_t state;
  std::string stream;
};

// The sample programs and the test programs are found along ZJTRANP.
const bool kTransactionPath =
    (::setenv("ZJTRANP", QRV_BUILD_DIR "/mods;" QRV_BUILD_DIR "/test/mods", 1), true);

// A reply of "B8" makes the terminal side first give the waiting task a participant element.
const std::string kInjectParticipant = "B8";
// A reply of "KILL": the terminal side's process is killed instead, as a killed front end
// ends, with the task waiting for its answer.
const std::string kKillTerminal = "KILL";
// A reply of "GONE" makes the terminal side go as a lost client's gateway makes it go: the
// waiting task gets the end of input (X'FF' X'00' X'00'), then the terminal disconnects.
const std::string kTerminalGone = "GONE";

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
    if (reply == kKillTerminal) ::raise(SIGKILL);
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
    if (reply == kTerminalGone) {
      t.stream("\xFF\x00\x00", 3);
      if (t.call(10) != 0) return 26;
      break;
    }
    if (!reply.empty()) t.stream(reply.data(), static_cast<uint32_t>(reply.size()));
    response = t.call(5);
  }
  return t.call(2) == 0 ? 0 : 24;
}

class TerminalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.ok()) << h_.error();
    ExecVector& v = h_.vector();
    // The BMS module, and interval control and the date module the DEMO's title asks.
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

  // Issues a terminal-control (or, through `entry`, a BMS) command: `args` numbered from 1 (null: absent), option bytes
  // 3 to 7.
  uint32_t command(uint16_t fn, std::vector<void*> args, std::vector<uint8_t> options = {},
                   Slot entry = Slot::Tcpap) {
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
    reinterpret_cast<ArgListEntry>(v.slots[static_cast<int>(entry)])(list);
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

}  // namespace
}  // namespace qrv
