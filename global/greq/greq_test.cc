/*
 * Runs the request service against a region built for the test. The test process plays one
 * requester and forked children play others, because a request that waits for its partner blocks
 * the process that makes it. A terminal side connects with request 0 and a task with request 1;
 * `call` then drives the conversation, and the tests check both its response and the state left in
 * the request block. The area is shared by these processes, so a test that changes it directly
 * while a child runs holds the lock. Where free storage is compared with the starting amount,
 * requesters must have disconnected or been retired and children ended, or blocks still in use
 * would look like a leak.
 */
#include "global/greq/greq.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "global/chain.h"
#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "global/trace.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"

namespace qrv {
namespace {

using testing::begin_child;
using testing::Requester;

class GreqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the bodies can use `area_` without
    // testing it for null.
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    area_ = fx_.area();
    // The baseline is taken after the region has settled, so that storage used by the build itself
    // does not count as lost by a test.
    free_at_start_ = testing::settle_region(area_);
  }
  uint32_t free_now() { return free_region_bytes(area_); }

  RegionFixture fx_;
  RegionArea* area_ = nullptr;
  uint32_t free_at_start_ = 0;
};

// Exactly 20 bytes with no terminating zero, so users pass the length and compare with memcmp.
constexpr uint8_t kStream[20] = {'H', 'E', 'L', 'L', 'O', ' ', 't', 'a', 's', 'k', ' ',
                                 '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Both sides are children since each blocks in turn: the task's request 3 waits for the stream of
// the terminal's request 4, which itself returns with the answer of the task's request 5. They may
// start in either order, because work without a free task stays queued. The state goes from 1 to 2
// with the first hand-over and back to 1 on both sides at the task's request 6. The exit code
// tells which step failed: 10 to 18 for the task, 20 to 25 for the terminal.
TEST_F(GreqTest, ConversationBetweenTerminalSideAndTask) {
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t task = fork_child([&] {
    begin_child(fx_.anchor());
    Requester t;
    if (t.call(1) != 0) return 10;
    if (t.call(3) != 0) return 11;
    if (t.tb.request_length != 20 || std::memcmp(t.tb.request, kStream, 20) != 0) return 12;
    if (t.rb.state != 2) return 13;
    // The pairing must hold in both directions. The blocks lie in the shared area, so this process
    // can follow the terminal's pointer back to its own block.
    Pcb* partner = t.rb.pcb->partner.get();
    if (partner == nullptr || partner->partner.get() != t.rb.pcb) return 14;
    // Received and outgoing streams share `tb.request`, and stream() replaces the pointer, so the
    // received buffer has to be freed first.
    task_free(&t.rb, t.tb.request);
    t.stream("ANSWER", 6);
    if (t.call(5) != 0) return 15;  // the terminal's request 4 returns this answer
    if (t.tb.request_length != 5 || std::memcmp(t.tb.request, "AGAIN", 5) != 0) return 16;
    task_free(&t.rb, t.tb.request);
    t.stream("BYE", 3);
    // Request 6 hands over the last answer without waiting for more input, which is why the state
    // is 1 at once and the disconnect may follow.
    if (t.call(6) != 0 || t.rb.state != 1) return 17;
    return t.call(2) == 0 && t.rb.state == 0 ? 0 : 18;
  });
  pid_t terminal = fork_child([&] {
    begin_child(fx_.anchor());
    Requester s;
    if (s.call(0) != 0) return 20;
    s.stream(kStream, 20);
    if (s.call(4) != 0) return 21;
    if (s.rb.state != 2 || s.tb.request_length != 6 || std::memcmp(s.tb.request, "ANSWER", 6) != 0) return 22;
    task_free(&s.rb, s.tb.request);
    s.stream("AGAIN", 5);
    if (s.call(5) != 0) return 23;
    // The 3 bytes are the task's BYE. State 1 shows that the task's request 6 ended the
    // conversation for this side too.
    if (s.rb.state != 1 || s.tb.request_length != 3) return 24;
    task_free(&s.rb, s.tb.request);
    return s.call(2) == 0 ? 0 : 25;
  });
  EXPECT_EQ(wait_child(task, 20000), 0);
  EXPECT_EQ(wait_child(terminal, 20000), 0);
  close(pipe_fd[0]);
  close(pipe_fd[1]);
  EXPECT_EQ(free_now(), free_at_start_);
  EXPECT_TRUE(check_region_storage(area_).empty());
}

// One row of the table: how to connect, the region state forced for a single request, and what
// that request must answer.
struct StateCase {
  uint8_t klass;      // 0 not connected, else the class to connect as (1 or 2)
  uint8_t region;     // region state at the request
  uint8_t request;
  uint8_t response;
  // In the rows below this equals the state before the request, since none of these requests may
  // move the requester.
  uint8_t state_after;
};

// A row connects while the region still runs and gets its region state only afterwards, so the
// response belongs to the request under test. Row {2, kStateQuiescing, 3, 12, 1} connects with
// request 1, asks for work, is answered 12 and remains connected in state 1.
TEST_F(GreqTest, ResponsesByClassStateAndRegionState) {
  const StateCase cases[] = {
      {0, kStateRunning, 3, 2, 0},    // not connected: only connects
      {0, kStateQuiescing, 0, 12, 0}, // no connection while quiescing
      {0, kStateQuiescing, 1, 12, 0},
      {2, kStateRunning, 9, 1, 1},    // poll, nothing there
      {2, kStateQuiescing, 9, 12, 1},
      {2, kStateQuiescing, 3, 12, 1}, // task pick-up in state 4
      {2, kStateRunning, 5, 7, 1},    // answer without a conversation
      {2, kStateRunning, 6, 7, 1},
      {2, kStateRunning, 8, 2, 1},    // unknown code
      {1, kStateRunning, 5, 0, 1},    // terminal side, request 5 in state 1: nothing
      {1, kStateRunning, 11, 7, 1},   // request 11 needs state 3
      {1, kStateRunning, 13, 2, 1},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << int(c.klass) << " request " << int(c.request));
    Requester r;
    if (c.klass == 1) {
      ASSERT_EQ(r.call(0), 0);
    } else if (c.klass == 2) {
      ASSERT_EQ(r.call(1), 0);
    }
    area_->region_state = c.region;
    EXPECT_EQ(r.call(c.request), c.response);
    EXPECT_EQ(r.rb.state, c.state_after);
    // Set back before the disconnect, so that it and the next row's connect meet a running region.
    area_->region_state = kStateRunning;
    // Rows of class 0 never got a block. The others must give theirs back for the free count after
    // the loop to match.
    if (r.rb.state != 0) r.call(2);
  }
  EXPECT_EQ(free_now(), free_at_start_);
}

// Response 11 goes to the task whose connect moves the region from not started to starting. In an
// ended region a request for work is answered 13, and a process without an anchor gets 8 even for
// a connect.
TEST_F(GreqTest, FirstTaskStartsTheRegionAndEndedRegionAnswers13) {
  area_->region_state = kStateNotStarted;
  Requester first;
  EXPECT_EQ(first.call(1), 11);
  EXPECT_EQ(area_->region_state, kStateStarting);
  area_->region_state = kStateEnded;
  EXPECT_EQ(first.call(3), 13);
  area_->region_state = kStateRunning;
  first.call(2);
  ProcessState& st = process_state();
  GlobalRequestAnchor* saved = st.anchor;
  // The anchor belongs to the process, not to the requester, so it is saved and put back; later
  // tests in this process depend on it.
  st.anchor = nullptr;
  Requester unattached;
  EXPECT_EQ(unattached.call(0), 8);
  st.anchor = saved;
}

TEST_F(GreqTest, PollWithPendingElementInStateFourAnswersZero) {
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  // A fresh connect leaves the block as its own partner, which scheduling takes as busy. Without
  // this line the element would go to the general queue instead of to `t`.
  t.rb.pcb->partner.clear();  // as while it waits for work
  ScheduleRequest req{};
  std::memcpy(req.transaction, "ABCD", 4);
  ASSERT_EQ(schedule_service(&req), 0);  // goes to t, the only free task
  ASSERT_TRUE(t.rb.pcb->elements);
  // With an empty chain the same poll would be answered 12 in this state. The element already
  // waiting for the task is what turns the answer into 0.
  area_->region_state = kStateQuiescing;
  EXPECT_EQ(t.call(9), 0);
  area_->region_state = kStateRunning;
  EXPECT_EQ(t.call(3), 10);
  ASSERT_NE(t.tb.pending_element, nullptr);
  // The element starts with an 8-byte header, so the transaction id is found at offset 8.
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(t.tb.pending_element) + 8, "ABCD", 4), 0);
  t.call(2);
  EXPECT_EQ(free_now(), free_at_start_);
}

// With no task connected the element can only wait on the general queue. A task that connects
// later gets it with request 3, and response 10 marks work that came from a schedule request and
// not from a terminal's stream.
TEST_F(GreqTest, WorkWaitsOnGeneralQueueAndRegionGlobalNeverGetsIt) {
  ScheduleRequest req{};
  std::memcpy(req.transaction, "WAIT", 4);
  ASSERT_EQ(schedule_service(&req), 0);
  ASSERT_TRUE(area_->general_queue);  // no task connected: the region-global block is skipped
  EXPECT_FALSE(fx_.region_global()->elements);
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  EXPECT_EQ(t.call(3), 10);
  EXPECT_FALSE(area_->general_queue);
  t.call(2);
  EXPECT_EQ(free_now(), free_at_start_);
}

// The terminal's request 5 must go on waiting when the region starts to quiesce and end only when
// the region has ended. The pipe makes this visible: the child writes one byte before the request
// and one after it, so an empty pipe in between means that the request has not returned.
TEST_F(GreqTest, BusyWaitOutlivesStateFourAndEndsWith13) {
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t terminal = fork_child([&] {
    begin_child(fx_.anchor());
    Requester s;
    if (s.call(0) != 0) return 1;
    s.stream(kStream, 20);
    if (s.call(4) != 0 || s.rb.state != 2) return 2;
    task_free(&s.rb, s.tb.request);
    s.stream("MORE", 4);
    (void)!write(fds[1], "w", 1);
    const uint8_t r = s.call(5);  // busy: waits for the task's answer
    (void)!write(fds[1], "e", 1);
    // A wrong response is added to 100, so exit code 101 would mean that the wait ended with
    // response 1.
    return r == 13 ? 0 : 100 + r;
  });
  ASSERT_EQ(t.call(3), 0);
  task_free(&t.rb, t.tb.request);
  t.stream("ANSWER", 6);
  ASSERT_EQ(t.call(5), 0);  // answered; the terminal's request 5 arrives
  char ch;
  // Takes the first byte out of the pipe. From here on a readable byte can only be the one written
  // after request 5 returned.
  ASSERT_EQ(read(fds[0], &ch, 1), 1);
  Pcb* terminal_pcb = t.rb.pcb->partner.get();
  // The state is stored before the post and under the same lock, so the woken terminal tests the
  // new value. The post is needed because storing the state alone wakes nobody.
  lock_area();
  area_->region_state = kStateQuiescing;
  post_process(terminal_pcb);  // it re-tests its wait in state 4
  unlock_area();
  // It waits again: its semaphore is set anew, and it has not ended its request.
  EXPECT_TRUE(wait_until([&] { return terminal_pcb->wait_sem.b[0] != 0; }, 10000));
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  lock_area();
  area_->region_state = kStateEnded;
  post_process(terminal_pcb);
  unlock_area();
  EXPECT_EQ(wait_child(terminal, 10000), 0);
  close(fds[0]);
  close(fds[1]);
  area_->region_state = kStateRunning;
  task_free(&t.rb, t.tb.request);
  // The terminal's process has ended and no request closes this conversation, so the state is set
  // by hand before the disconnect.
  t.rb.state = 1;
  t.call(2);
}

// A bound task holding an undelivered element disconnects while another block names it as partner.
// The transaction is added first because the bind looks it up; 18 is the answer for one that is
// found.
TEST_F(GreqTest, BoundTaskDisconnectFreesBlockAndPartnerAndReschedules) {
  TmpRequest add{};
  TransactionEntry tx{};
  std::memcpy(tx.id, "BNDT", 4);
  add.entry = &tx;
  add.function = kTmpTransactions;
  add.operation = kOpAdd;
  tmp_service(&add);
  ASSERT_EQ(add.result, 0);
  Requester bound;
  std::memcpy(bound.rb.operand.name, "BNDT", 4);
  ASSERT_EQ(bound.call(1, 5), 18);
  Pcb* pcb = bound.rb.pcb;
  ASSERT_TRUE(chain_contains<4>(area_->bound_chain, pcb));
  // A schedule element for its transaction lands on its chain; a partner points at it.
  pcb->partner.clear();
  ScheduleRequest req{};
  std::memcpy(req.transaction, "BNDT", 4);
  ASSERT_EQ(schedule_service(&req), 0);
  ASSERT_TRUE(pcb->elements);
  Requester other;
  ASSERT_EQ(other.call(1), 0);
  lock_area();
  // Set by hand to give the disconnect a partner to release. That also makes `other` free to
  // receive the rescheduled element.
  other.rb.pcb->partner.set(pcb);
  unlock_area();
  EXPECT_EQ(bound.call(2), 0);
  // The block has been freed by now. `pcb` serves only as an address to look for and must not be
  // dereferenced.
  EXPECT_FALSE(chain_contains<4>(area_->bound_chain, pcb)) << std::hex << area_->bound_chain.raw() << " " << area_address(pcb) << " " << int(bound.rb.requester_class) << " " << int(bound.rb.response);
  EXPECT_NE(other.rb.pcb->partner.get(), pcb);
  // The element went back to the scheduling step: the other task (now free) got it.
  EXPECT_TRUE(other.rb.pcb->elements || area_->general_queue);
  // Request 3 finds the element in either place, on the task's own chain or on the general queue.
  EXPECT_EQ(other.call(3), 10);
  other.call(2);
  // The table entry also takes storage from the area, so it is deleted before the free count is
  // compared.
  add.operation = kOpDelete;
  std::memcpy(add.key, "BNDT", 4);
  tmp_service(&add);
  EXPECT_EQ(free_now(), free_at_start_);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

TEST_F(GreqTest, BusyTasksLeaveTerminalWorkOnTheGeneralQueueAndBoundTasksNeverTakeIt) {
  Requester busy;
  ASSERT_EQ(busy.call(1), 0);  // its partner is itself until it asks for work
  Requester bound;
  std::memset(bound.rb.operand.name, 0, 4);
  // Response 21 still leaves a block to work with. The test then binds it to TRM1 by hand, so no
  // such terminal has to exist.
  ASSERT_EQ(bound.call(1, 4), 21);
  bound.rb.pcb->binding = 1;
  std::memcpy(bound.rb.pcb->name, "TRM1", 4);
  // Without a partner the bound task looks free, so only its binding can keep the terminal's work
  // away from it.
  bound.rb.pcb->partner.clear();
  pid_t terminal = fork_child([&] {
    begin_child(fx_.anchor());
    Requester s;
    if (s.call(0) != 0) return 1;
    s.stream(kStream, 20);
    uint8_t r = s.call(4);
    if (r != 0 || s.rb.state != 1) return 10 + r;
    task_free(&s.rb, s.tb.request);
    return int{s.call(2)};
  });
  // The child's hand-over has to arrive first. Only then does an empty chain on the bound block
  // show that the block was passed over.
  ASSERT_TRUE(wait_until([&] { return area_->general_queue.raw() != 0; }, 5000));
  EXPECT_FALSE(bound.rb.pcb->elements);
  // The first task that asks takes it.
  EXPECT_EQ(busy.call(3), 0);
  EXPECT_EQ(busy.tb.request_length, 20u);
  task_free(&busy.rb, busy.tb.request);
  busy.stream("END", 3);
  // The task answers with request 6 straight away, so the terminal's first request 4 already
  // returns in state 1.
  EXPECT_EQ(busy.call(6), 0);
  EXPECT_EQ(wait_child(terminal, 10000), 0);
  bound.call(2);
  busy.call(2);
  EXPECT_EQ(free_now(), free_at_start_);
}

// A transaction scheduled for a terminal goes onto that terminal's chain. The terminal picks it up
// with request 12, which passes the element on to a task, and later fetches the task's output with
// request 11.
TEST_F(GreqTest, TerminalPickupCarriesTheScheduleElementToTheTask) {
  // A terminal side that connected and joined the terminal table.
  Requester s;
  ASSERT_EQ(s.call(0), 0);
  Pcb* block = s.rb.pcb;
  std::memcpy(block->name, "TP01", 4);
  block->state = 2;
  TmpRequest rechain{};
  rechain.function = kTmpTerminals;
  rechain.operation = kOpRechain;
  // The block of the connect is itself the table entry, not a copy. Its names are filled in before
  // the rechain, so that a schedule request for TP01 finds this very block.
  rechain.entry = block;
  std::memcpy(reinterpret_cast<TerminalEntry*>(block)->netname, "NETTP001", 8);
  tmp_service(&rechain);
  ASSERT_EQ(rechain.result, 0);
  EXPECT_EQ(s.call(3), 1);  // nothing for it yet
  ScheduleRequest req{};
  std::memcpy(req.transaction, "STRT", 4);
  std::memcpy(req.terminal, "TP01", 4);
  req.options = 0x40;
  ASSERT_EQ(schedule_service(&req), 0);
  ASSERT_TRUE(block->elements);
  pid_t task = fork_child([&] {
    begin_child(fx_.anchor());
    Requester t;
    if (t.call(1) != 0) return 1;
    if (t.call(3) != 0) return 2;
    auto* image = static_cast<uint8_t*>(t.tb.pending_element);
    if (image == nullptr || image[0] != kTypeScheduleReady) return 3;
    // The image keeps the element's layout: type in byte 0, transaction id at offset 8, options at
    // offset 0x2d. The 0x40 set in the schedule request must arrive unchanged.
    if (std::memcmp(image + 8, "STRT", 4) != 0 || image[0x2d] != 0x40) return 4;
    testing::free_terminal_copies(&t.rb);
    t.stream("OK", 2);
    if (t.call(6) != 0) return 5;
    return int{t.call(2)};
  });
  EXPECT_EQ(s.call(12), 0);  // picked up, handed over; served
  EXPECT_EQ(s.rb.state, 3);
  // The element now belongs to the task, so the terminal side must not keep a pointer to it.
  EXPECT_EQ(s.tb.pending_element, nullptr);
  // Request 12 returns without the task's output, so the test waits until that output is on the
  // terminal's chain before it makes request 11.
  ASSERT_TRUE(wait_until([&] { return block->elements.raw() != 0; }, 5000));
  EXPECT_EQ(s.call(11), 0);  // the task's last hand-over
  EXPECT_EQ(s.rb.state, 1);
  EXPECT_EQ(s.tb.request_length, 2u);
  task_free(&s.rb, s.tb.request);
  EXPECT_EQ(wait_child(task, 10000), 0);
  // State 3 is forced because request 11 is refused with 7 outside it. With nothing on the chain
  // the answer is 14, and the state then goes back to 1 for the disconnect.
  s.rb.state = 3;
  EXPECT_EQ(s.call(11), 14);
  s.rb.state = 1;
  // A temporary terminal leaves the table on disconnect.
  EXPECT_EQ(s.call(2), 0);
  TmpRequest find{};
  std::memcpy(find.key, "TP01", 4);
  find.function = kTmpTerminals;
  find.operation = kOpFind;
  tmp_service(&find);
  EXPECT_EQ(find.result, kTmpNotFound);
  EXPECT_EQ(free_now(), free_at_start_);
}

// Runs in a child because it changes the environment, the loaded modules and a flag of the
// process. The module adds one x per call: `a` adds one, `b` none because this process has already
// had its call for a terminal-side connect, and `t1` and `t2` one each, which makes "xxx".
TEST_F(GreqTest, ErrorModuleOncePerProcessForConnectAndEveryTimeForTasks) {
  pid_t child = fork_child([&] {
    ScopedTempDir dir;
    setenv("ZJMODP", QRV_GREQ_MODS, 1);
    setenv("QRVGERR_RC", "5", 1);
    begin_child(fx_.anchor());
    // A fresh process as far as qrvgerr goes: the module the test process loaded is dropped.
    loader().cancel("qrvgerr");
    // The fork copied this flag from the test process. Left set, it would suppress the call that
    // the first connect is expected to make.
    process_state().error_module_called = false;
    Requester a, b, t1, t2;
    a.rb.request = 0;
    // Calls the service directly, because the return code is under test here and `call` gives the
    // response instead.
    if (greq_service(&a.rb) != 5) return 1;  // qrvgerr's code is KJ_GREQ's
    if (b.call(0) != 0) return 2;
    if (t1.call(1) != 0 || t2.call(14) != 0) return 3;
    const std::string count = read_file("qrvgerr.count");
    for (Requester* r : {&a, &b, &t1}) r->call(2);
    // Any other count comes out as 10 plus its length, so four calls of the module would give exit
    // code 14.
    return count == "xxx" ? 0 : 10 + static_cast<int>(count.size());
  });
  EXPECT_EQ(wait_child(child, 10000), 0);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Subcode 4 binds to a terminal and subcode 5 to a transaction. BT01 gives response 17 and binding
// 1, LOCL gives 18 and binding 2. REMT is in the table but marked remote, and it is refused with
// 16 just like a name that is not there.
TEST_F(GreqTest, BindRequestsByNameAndTheirRefusals) {
  TerminalEntry term{};
  std::memcpy(term.id, "BT01", 4);
  std::memcpy(term.netname, "NETBT001", 8);
  term.state = 2;
  TransactionEntry local{}, remote{};
  std::memcpy(local.id, "LOCL", 4);
  std::memcpy(remote.id, "REMT", 4);
  remote.remote = 1;
  struct Add {
    uint8_t function;
    void* image;
  } adds[] = {{kTmpTerminals, &term}, {kTmpTransactions, &local}, {kTmpTransactions, &remote}};
  for (const Add& a : adds) {
    TmpRequest r{};
    r.function = a.function;
    r.operation = kOpAdd;
    r.entry = a.image;
    tmp_service(&r);
    ASSERT_EQ(r.result, 0);
  }
  struct Case {
    uint8_t subcode;
    const char* name;
    uint8_t response;
    uint8_t binding;
  } cases[] = {
      {4, "BT01", 17, 1}, {4, "NONE", 16, 0}, {5, "LOCL", 18, 2}, {5, "REMT", 16, 0}, {5, "NONE", 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requester t;
    std::memcpy(t.rb.operand.name, c.name, 4);
    EXPECT_EQ(t.call(1, c.subcode), c.response);
    // A refused bind leaves the requester unconnected, so there is no block to check or to
    // disconnect.
    if (c.response == 16) {
      EXPECT_EQ(t.rb.state, 0);
      continue;
    }
    ASSERT_TRUE(chain_contains<4>(area_->bound_chain, t.rb.pcb));
    EXPECT_EQ(t.rb.pcb->binding, c.binding);
    EXPECT_EQ(std::memcmp(t.rb.pcb->name, c.name, 4), 0);
    t.call(2);
  }
  EXPECT_FALSE(area_->bound_chain);
}

TEST_F(GreqTest, NoStorageForAConnectOrAHandOverAnswers23) {
  // Take every free block of the area (once first, so that the area has grown for good).
  std::vector<ElementHeader*> taken;
  // Asks for the largest size first and halves it when no more can be had, from 1048576 bytes down
  // to 16. The elements are remembered so that each can be released again.
  auto take_all = [&] {
    lock_area();
    for (uint32_t size = 1u << 20; size >= 16; size /= 2) {
      while (ElementHeader* e = region_get(area_, size, 0x11)) taken.push_back(e);
    }
    unlock_area();
  };
  auto give_back = [&] {
    lock_area();
    for (ElementHeader* e : taken) region_release(area_, e);
    unlock_area();
    taken.clear();
  };
  take_all();
  give_back();
  // The first round may have enlarged the area, and giving the blocks back does not shrink it. The
  // final comparison therefore uses this figure and not `free_at_start_`.
  const uint32_t free_grown = free_now();
  take_all();
  Requester s;
  EXPECT_EQ(s.call(0), 23);
  EXPECT_EQ(s.rb.state, 0);
  Requester t;
  EXPECT_EQ(t.call(1), 23);
  EXPECT_EQ(t.rb.state, 0);
  // A block of 128 back: enough for the connect, not for a hand-over of 100 bytes.
  auto it = std::find_if(taken.begin(), taken.end(), [](ElementHeader* e) { return e->length.get() == 128; });
  ASSERT_NE(it, taken.end());
  lock_area();
  region_release(area_, *it);
  // The released block must leave the list, or give_back would release it a second time.
  taken.erase(it);
  unlock_area();
  ASSERT_EQ(s.call(0), 0);
  uint8_t big[100] = {};
  s.stream(big, sizeof big);
  // Kept to show that a hand-over answered 23 neither frees nor replaces the sender's buffer.
  // Ownership stays with the caller, which frees it below.
  uint8_t* kept = s.tb.request;
  EXPECT_EQ(s.call(4), 23);
  EXPECT_EQ(s.tb.request, kept);  // the sender's buffer stays
  EXPECT_FALSE(area_->general_queue);
  task_free(&s.rb, kept);
  s.tb.request = nullptr;
  s.tb.request_length = 0;
  s.call(2);
  give_back();
  EXPECT_EQ(free_now(), free_grown);
  EXPECT_TRUE(check_region_storage(area_).empty());
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Checks the layout of the trace entries as well as their presence. In a request entry byte 4 is
// the request code; byte 6 is the requester class on entry but the response on exit, here 7
// because request 6 came without a conversation.
TEST_F(GreqTest, TraceEntriesOfRequestsSchedulingAndTables) {
  area_->request_trace = 1;
  area_->schedule_trace = 1;
  area_->table_trace = 1;
  area_->dump_trace = 1;
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  EXPECT_EQ(t.call(6), 7);
  auto entries = trace_entries(area_, kTraceRequest, 0x01);
  ASSERT_FALSE(entries.empty());
  const uint8_t en[8] = {'R', '-', 'E', 'n', 6, 0, kClassTaskProcess, 1};
  // The connect was traced too, so the entry of request 6 is the last one and not the first.
  EXPECT_EQ(std::memcmp(entries.back().a, en, 8), 0);
  EXPECT_EQ(entries.back().kind, kKindEntry);
  entries = trace_entries(area_, kTraceRequest, 0x02);
  ASSERT_FALSE(entries.empty());
  const uint8_t ex[8] = {'R', '-', 'E', 'x', 6, 0, 7, 1};
  EXPECT_EQ(std::memcmp(entries.back().a, ex, 8), 0);
  ScheduleRequest req{};
  std::memcpy(req.transaction, "TRC1", 4);
  std::memcpy(req.terminal, "NONE", 4);
  // No terminal named NONE exists. Response 2 is expected again as the last byte of the exit entry
  // checked below.
  EXPECT_EQ(schedule_service(&req), 2);
  entries = trace_entries(area_, kTraceServices, 0x06);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(std::memcmp(entries.back().a, "TRC1NONE", 8), 0);
  entries = trace_entries(area_, kTraceServices, 0x05);
  ASSERT_FALSE(entries.empty());
  const uint8_t sx[8] = {'S', '-', 'E', 'x', 0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(entries.back().a, sx, 8), 0);
  TmpRequest find{};
  std::memcpy(find.key, "NOPE", 4);
  find.function = kTmpTransactions;
  find.operation = kOpFind;
  tmp_service(&find);
  // One search gives exactly one entry at each of the four points. The schedule request above,
  // which also named a terminal, must not have added any.
  EXPECT_EQ(trace_entries(area_, kTraceServices, 0x1D).size(), 1u);
  EXPECT_EQ(trace_entries(area_, kTraceServices, 0x1E).size(), 1u);
  EXPECT_EQ(trace_entries(area_, kTraceTables, 0x03).size(), 1u);
  entries = trace_entries(area_, kTraceTables, 0x04);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].b[2], kTmpNotFound);
  t.call(2);
}

TEST_F(GreqTest, ConnectionListAndTimedTableBrowse) {
  ASSERT_NE(testing::install_connection("CN01", "NETCN001", "ALIASCN1", 0), nullptr);
  ASSERT_NE(testing::install_connection("CN02", "NETCN002", "ALIASCN2", 0), nullptr);
  std::vector<std::string> seen;
  TmpRequest b{};
  b.function = kTmpConnections;
  b.operation = kOpBrowse;
  // The same block is passed each time because its key holds the position: a call replaces it with
  // the next entry's key. The loop collects CN01 and CN02, then stops on the end-of-browse result.
  for (tmp_service(&b); b.result == 0; tmp_service(&b)) seen.emplace_back(b.key, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"CN01", "CN02"}));
  EXPECT_EQ(b.result, kTmpEndOfBrowse);
  ScheduleRequest timed{};
  std::memcpy(timed.transaction, "TIM1", 4);
  std::memcpy(timed.request_id, "REQTIM01", 8);
  // The expiry puts the element on the schedule chain, where the timed table finds it by its
  // request id.
  timed.expiry.set(60);
  ASSERT_EQ(schedule_service(&timed), 0);
  TmpRequest f{};
  std::memcpy(f.key, "REQTIM01", 8);
  f.function = kTmpTimed;
  f.operation = kOpFind;
  tmp_service(&f);
  EXPECT_EQ(f.result, 0);
  // The search returns the address of the chained element itself, not of a copy.
  EXPECT_EQ(f.entry, area_->schedule_chain.get());
  f.operation = kOpDelete;
  tmp_service(&f);
  EXPECT_EQ(f.result, 0);
  EXPECT_FALSE(area_->schedule_chain);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// The parent answers the terminal once and then retires its own task block, as if its process had
// died. The terminal, waiting in request 5, must be posted and end with response 1 in state 1,
// still connected and able to disconnect normally.
TEST_F(GreqTest, RetiredPartnerEndsABusyWaitWith1) {
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t terminal = fork_child([&] {
    begin_child(fx_.anchor());
    Requester s;
    if (s.call(0) != 0) return 1;
    s.stream(kStream, 20);
    if (s.call(4) != 0) return 2;
    task_free(&s.rb, s.tb.request);
    s.stream("MORE", 4);
    (void)!write(fds[1], "w", 1);
    const uint8_t r = s.call(5);  // waits for an answer that never comes
    if (r != 1 || s.rb.state != 1) return 10 + r;
    return int{s.call(2)};
  });
  ASSERT_EQ(t.call(3), 0);
  task_free(&t.rb, t.tb.request);
  t.stream("ANSWER", 6);
  ASSERT_EQ(t.call(5), 0);  // the terminal's request 5 arrives
  char ch;
  ASSERT_EQ(read(fds[0], &ch, 1), 1);
  // The task never disconnects, so the stream it received with request 5 is freed by hand.
  task_free(&t.rb, t.tb.request);
  t.tb.request = nullptr;
  t.tb.request_length = 0;
  // The task's process is gone: the region-global process retires its block.
  lock_area();
  // The caller must hold the lock here. The block is gone afterwards, so `t` makes no further
  // request.
  retire_pcb(area_, t.rb.pcb);
  unlock_area();
  EXPECT_EQ(wait_child(terminal, 10000), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(free_now(), free_at_start_);
}

// Whether a terminal side's block is still in the table (by its connect's chain).
bool terminal_blocks_left(RegionArea* area) {
  lock_area();
  const bool left = static_cast<bool>(area->terminal_table->header.link);
  unlock_area();
  return left;
}

// A terminal side in a forked child: connects and hands `stream` over with request 4. The
// child's exit code is 1 when that fails or leaves the requester in a state other than
// `state`, else what `then` returns.
pid_t fork_terminal(GlobalRequestAnchor* anchor, const char* stream, uint8_t state,
                    const std::function<int(Requester&)>& then) {
  return fork_child([=] {
    begin_child(anchor);
    Requester s;
    if (s.call(0) != 0) return 1;
    s.stream(stream, static_cast<uint32_t>(std::strlen(stream)));
    // Request 4 blocks until a task answers, so `then` runs only after an answer. A child killed
    // before that never reaches it.
    if (s.call(4) != 0 || s.rb.state != state) return 1;
    return then(s);
  });
}

TEST_F(GreqTest, AKilledTerminalsQueuedRequestIsNotServed) {
  // A terminal that queued its request (no task process yet) and was killed.
  pid_t dead = fork_terminal(fx_.anchor(), "DEAD", 2, [](Requester&) { return 2; });
  // The kill must come after the request is queued, so that the terminal dies while waiting and
  // leaves its element behind.
  ASSERT_TRUE(wait_until([&] {
    lock_area();
    const bool queued = static_cast<bool>(area_->general_queue);
    unlock_area();
    return queued;
  }, 10000));
  ::kill(dead, SIGKILL);
  EXPECT_EQ(wait_child(dead, 10000), 128 + SIGKILL);
  // This terminal hands over its stream after the dead one. The task's first request 3 must return
  // LIVE, which means the dead terminal's element was passed over and its storage given back.
  pid_t live = fork_terminal(fx_.anchor(), "LIVE", 1, [](Requester& s) {
    task_free(&s.rb, s.tb.request);
    return s.call(2) == 0 ? 0 : 3;
  });
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  ASSERT_EQ(t.call(3), 0);
  ASSERT_EQ(t.tb.request_length, 4u);
  EXPECT_EQ(std::memcmp(t.tb.request, "LIVE", 4), 0);
  task_free(&t.rb, t.tb.request);
  t.stream("BYE", 3);
  EXPECT_EQ(t.call(6), 0);
  EXPECT_EQ(wait_child(live, 10000), 0);
  EXPECT_EQ(t.call(2), 0);
  EXPECT_FALSE(terminal_blocks_left(area_));
  EXPECT_EQ(free_now(), free_at_start_);
  EXPECT_TRUE(check_region_storage(area_).empty());
}

// The task's request 5 delivers ANSWER, which ends the terminal's request 4. The child then kills
// itself, while the task is already waiting, or about to wait, for the next input.
TEST_F(GreqTest, ATaskWhoseTerminalWasKilledInTheConversationIsFreed) {
  // Ended as a killed front end ends, with the task about to wait for it.
  pid_t terminal = fork_terminal(fx_.anchor(), "FIRST", 2, [](Requester&) {
    ::raise(SIGKILL);
    return 3;
  });
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  ASSERT_EQ(t.call(3), 0);
  task_free(&t.rb, t.tb.request);
  t.stream("ANSWER", 6);
  // The answer for nobody: the wait notices the terminal's end, the partner is gone.
  EXPECT_EQ(t.call(5), 1);
  EXPECT_EQ(t.rb.state, 1);
  EXPECT_EQ(t.rb.pcb->partner.get(), nullptr);
  // The child is collected only here. Request 5 therefore had to recognise the end of a process
  // that its parent had not yet reaped.
  EXPECT_EQ(wait_child(terminal, 10000), 128 + SIGKILL);
  EXPECT_FALSE(terminal_blocks_left(area_));
  EXPECT_EQ(t.call(2), 0);
  EXPECT_EQ(free_now(), free_at_start_);
  EXPECT_TRUE(check_region_storage(area_).empty());
}

// The chain gets two schedule elements that differ in kind as well as name, and two hand-over
// elements that differ in a single byte, so the test shows that retiring sorts by content and not
// by element type alone.
TEST_F(GreqTest, RetireSortsTheElementsLeftOnTheChain) {
  Requester dead;
  ASSERT_EQ(dead.call(1), 0);
  Pcb* pcb = dead.rb.pcb;
  lock_area();
  auto schedule = [&](const char* tx, uint8_t kind) {
    auto* e = reinterpret_cast<ScheduleRequest*>(region_get(area_, kScheduleRequestLength, kTypeScheduleReady));
    // Clears only what follows the 8-byte header, because region_get has already filled in the
    // element's type and length.
    std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, kScheduleRequestLength - 8);
    std::memcpy(e->transaction, tx, 4);
    e->kind = kind;
    chain_append<4>(pcb->elements, &e->header);
  };
  schedule("RUN1", kScheduleStart);
  schedule("STOP", kScheduleStop);
  ElementHeader* first = region_get(area_, 32, kTypeHandOver);
  uint8_t* p = reinterpret_cast<uint8_t*>(first) + 8;
  // A sub-element is an id byte, a three-byte length and the data. This one has 5 data bytes: four
  // for the sender and a flag, 1 for the first hand-over of a conversation. The flag lies at
  // offset 16 of the element (8 + 4 + 4), which is the byte cleared for the reply below.
  const uint8_t sub1[] = {1, 0, 0, 5, 0, 0, 0, 0, 1, 0xFF};
  std::memcpy(p, sub1, sizeof sub1);
  chain_append<4>(pcb->elements, first);
  ElementHeader* reply = region_get(area_, 32, kTypeHandOver);
  std::memcpy(reinterpret_cast<uint8_t*>(reply) + 8, sub1, sizeof sub1);
  reinterpret_cast<uint8_t*>(reply)[16] = 0;  // a reply inside a conversation
  chain_append<4>(pcb->elements, reply);
  retire_pcb(area_, pcb);
  unlock_area();
  // The block has been freed by the retire, so the requester is set back to unconnected by hand
  // instead of making a disconnect.
  dead.rb.pcb = nullptr;
  dead.rb.state = 0;
  // No task is free: the schedule element waits on the general queue behind the first
  // hand-over; the stop element and the reply are gone.
  std::vector<uint8_t> types;
  for (ElementHeader* e = area_->general_queue.get(); e != nullptr; e = e->link.get()) types.push_back(e->type);
  EXPECT_EQ(types, (std::vector<uint8_t>{kTypeScheduleReady, kTypeHandOver}));
  EXPECT_EQ(area_->general_queue->type, kTypeScheduleReady);
  // No task will ask for these elements, so they are released here; otherwise the free count would
  // be short.
  lock_area();
  while (ElementHeader* e = chain_pop_front<4>(area_->general_queue)) region_release(area_, e);
  unlock_area();
  EXPECT_EQ(free_now(), free_at_start_);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Lengths inside an element must not be believed beyond its end or beyond the receiver's buffer.
// The 10 bytes of sub-element 3 are cut to the capacity of 4, giving INBO. The last one claims
// 0x03E8 (1000) bytes in an element of 48, so no stream is delivered, yet the request still
// answers 0.
TEST_F(GreqTest, UnpackIsBoundedByTheElementAndTheInboundCapacity) {
  Requester t;
  ASSERT_EQ(t.call(1), 0);
  uint8_t inbound[4] = {};
  t.tb.extra_data = inbound;
  t.tb.extra_capacity = sizeof inbound;
  lock_area();
  ElementHeader* e = region_get(area_, 48, kTypeHandOver);
  e->link.clear();
  uint8_t* p = reinterpret_cast<uint8_t*>(e) + 8;
  const uint8_t subs[] = {1, 0, 0, 5, 0, 0, 0, 0, 0,                     // sender unknown, a reply
                          3, 0, 0, 10, 'I', 'N', 'B', 'O', 'U', 'N', 'D', '!', '!', '!',
                          5, 0, 0x03, 0xE8};                           // a stream beyond the end
  std::memcpy(p, subs, sizeof subs);
  chain_append<4>(area_->general_queue, e);
  unlock_area();
  EXPECT_EQ(t.call(3), 0);
  EXPECT_EQ(t.rb.state, 2);
  EXPECT_EQ(t.tb.extra_length, 4);
  EXPECT_EQ(std::memcmp(inbound, "INBO", 4), 0);
  EXPECT_EQ(t.tb.request_length, 0u);
  // An element that is no hand-over element is traced and given back.
  area_->request_trace = 1;
  lock_area();
  // The odd type goes onto the task's own chain. Request 7 answers 2 for it, and the free count at
  // the end shows that the element was not left behind.
  ElementHeader* odd = region_get(area_, 16, 0x77);
  odd->link.clear();
  chain_append<4>(t.rb.pcb->elements, odd);
  unlock_area();
  EXPECT_EQ(t.call(7), 2);
  EXPECT_EQ(trace_entries(area_, kTraceRequest, 0x1D).size(), 1u);
  // The hand-over named no sender, so there is no partner to end this conversation with, and the
  // state is set by hand.
  t.rb.state = 1;
  t.call(2);
  EXPECT_EQ(free_now(), free_at_start_);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// The first task gets 11 and has to start the region, while a second one that connects meanwhile
// must wait inside its connect. The trace serves first to detect that the wait has begun and later
// to check the order of events.
TEST_F(GreqTest, SecondTaskWaitsWhileTheFirstStartsTheRegion) {
  area_->region_state = kStateNotStarted;
  area_->request_trace = 1;
  Requester first;
  ASSERT_EQ(first.call(1), 11);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t second = fork_child([&] {
    begin_child(fx_.anchor());
    Requester t;
    const uint8_t r = t.call(1);
    const uint8_t state_seen = fx_.area()->region_state;
    (void)!write(fds[1], "c", 1);
    t.call(2);
    return r == 0 && state_seen == kStateRunning ? 0 : 1;
  });
  // The second task is in its wait for the region to start (its wait traced) before the
  // region runs.
  EXPECT_TRUE(wait_until([&] {
    // The child adds entries to the same table, so each look at it is made under the lock.
    lock_area();
    const TraceTable* table = area_->trace_table.get();
    bool waiting = false;
    // With `next` at 3 the loop reads slots 0 and 1. The second bound keeps the index inside the
    // table whatever `next` holds.
    for (int n = 0; n + 1 < table->next.get() && n < kTraceSlots && !waiting; ++n) {
      const TraceEntry& e = table->slots[n];
      waiting = e.pid.get() == static_cast<uint32_t>(second) && e.type == kTraceWait &&
                e.point == kPointWait;
    }
    unlock_area();
    return waiting;
  }, 10000));
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // still waiting for the region to start
  lock_area();
  // Goes through the function because it also posts the processes waiting for the state, and the
  // checks below look for that post.
  change_region_state(area_, kStateRunning);
  unlock_area();
  EXPECT_EQ(wait_child(second, 10000), 0);
  close(fds[0]);
  close(fds[1]);
  first.call(2);
  // In the trace: the second's wait, the post naming it, then the end of its wait and the
  // change it saw, once; no sleep came between.
  const TraceTable* table = area_->trace_table.get();
  char pid_text[8];
  // The post is traced by the process that makes it, so it cannot be found by the child's process
  // id. The entry names its target as eight characters of text instead.
  format_pid8(static_cast<uint32_t>(second), pid_text);
  // -1 means not seen. `wait` keeps the first match and the others the last, so an entry that is
  // missing makes one of the comparisons at the end fail.
  int wait = -1, post = -1, wait_end = -1, change = -1, changes = 0;
  for (int n = 0; n + 1 < table->next.get() && n < kTraceSlots; ++n) {
    const TraceEntry& e = table->slots[n];
    const bool theirs = e.pid.get() == static_cast<uint32_t>(second);
    if (theirs && e.type == kTraceWait && e.point == kPointWait && wait < 0) wait = n;
    if (e.type == kTraceLock && e.point == kPointPost && std::memcmp(e.a, pid_text, 8) == 0) post = n;
    if (theirs && e.type == kTraceWait && e.point == kPointWaitEnd) wait_end = n;
    if (theirs && e.type == kTraceLock && e.point == kPointStateChange) {
      change = n;
      ++changes;
    }
  }
  EXPECT_GE(wait, 0);
  EXPECT_GT(post, wait);
  EXPECT_GT(wait_end, post);
  EXPECT_GT(change, wait_end);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace qrv
