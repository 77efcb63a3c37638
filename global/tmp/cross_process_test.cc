// Enqueues, sessions and participant requests between real processes (forked children on
// the fixture region), including a partner killed while another waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "global/chain.h"
#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/tmp/tables.h"
#include "global/tmp/tmp_service.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "global/records/conversation_block.h"

namespace qrv {
namespace {

using testing::begin_child;
using testing::Requester;

// A one-way signal between processes.
struct Signal {
  // Read end and write end. The pipe must exist before the fork, so that both sides inherit it. A
  // process that waits also holds the write end itself, so the death of the sender brings no end
  // of file; only the timeout ends the wait.
  int fd[2] = {-1, -1};
  Signal() { EXPECT_EQ(pipe(fd), 0); }
  ~Signal() {
    close(fd[0]);
    close(fd[1]);
  }
  // The pipe keeps the byte, so a signal sent before the other side waits is not lost; two waits
  // need two sends.
  void send(char c = 'x') { (void)!write(fd[1], &c, 1); }
  // The next byte, or 0 after timeout_ms.
  char await(int timeout_ms = 10000) {
    pollfd p{fd[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return 0;
    char c = 0;
    return read(fd[0], &c, 1) == 1 ? c : 0;
  }
};

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    area_ = fx_.area();
    free_at_start_ = testing::settle_region(area_);
  }
  // Forks a process that enters the region as a requester, runs body and leaves with call(2),
  // whatever body returned. A failed assertion in a child would not reach the parent's test
  // result, so bodies return the number of the step that failed, or 0; 90 marks a failed start. A
  // killed child never gets to call(2).
  pid_t child(const std::function<int(Requester&)>& body) {
    return fork_child([this, body] {
      begin_child(fx_.anchor());
      Requester r;
      if (r.call(1) != 0) return 90;
      int rc = body(r);
      r.call(2);
      return rc;
    });
  }
  RegionFixture fx_;
  RegionArea* area_ = nullptr;
  uint32_t free_at_start_ = 0;
};

// Runs one request in this process and returns its result. A key is copied as 8 bytes, so it must
// have at least that many. out receives the request as the service left it, since entry, extension
// and key_class also carry answers back.
uint8_t tmp(uint8_t function, uint8_t op, const char* key, void* entry, uint8_t key_class = 0,
            TmpRequest* out = nullptr) {
  TmpRequest r{};
  if (key != nullptr) std::memcpy(r.key, key, 8);
  r.function = function;
  r.operation = op;
  r.entry = entry;
  r.key_class = key_class;
  tmp_service(&r);
  if (out != nullptr) *out = r;
  return r.result;
}

// An enqueue has its resource name in entry and the name's length in key_class: RESOURCE-1 gives
// 10.
uint8_t enq(uint8_t op, const char* name) {
  return tmp(kTmpEnqueue, op, nullptr, const_cast<char*>(name), static_cast<uint8_t>(std::strlen(name)));
}

// a takes the resource twice, so it has to give it back twice before b can own it. It also shows
// that the owner cannot mix the task and UOW modes. While a holds the resource, c gets kTmpBusy
// from the form that does not wait.
TEST_F(CrossProcessTest, EnqueueWaitsForTheOwnerAndModesAndNoWait) {
  Signal a_holds, a_release, b_waiting;
  pid_t a = child([&](Requester&) {
    if (enq(kOpEnqUowWait, "RESOURCE-1") != 0) return 1;
    if (enq(kOpEnqUow, "RESOURCE-1") != 0) return 2;        // again as owner: count 2
    if (enq(kOpEnqTask, "RESOURCE-1") != kTmpModeMismatch) return 3;
    if (enq(kOpDeqTask, "RESOURCE-1") != kTmpModeMismatch) return 4;
    if (enq(kOpDeqUow, "NOT-HELD") != kTmpModeMismatch) return 5;
    a_holds.send();
    a_release.await();
    if (enq(kOpDeqUow, "RESOURCE-1") != 0) return 6;
    return enq(kOpDeqUow, "RESOURCE-1") == 0 ? 0 : 7;
  });
  ASSERT_EQ(a_holds.await(), 'x');
  pid_t c = child([&](Requester&) { return enq(kOpEnqUow, "RESOURCE-1") == kTmpBusy ? 0 : 1; });
  EXPECT_EQ(wait_child(c, 10000), 0);
  pid_t b = child([&](Requester& r) {
    b_waiting.send();
    TmpRequest out{};
    if (tmp(kTmpEnqueue, kOpEnqUowWait, nullptr, const_cast<char*>("RESOURCE-1"), 10, &out) != 0) return 1;
    auto* owner = static_cast<EnqueueOwner*>(out.entry);
    if (owner->owner.get() != &r.rb.pcb->wait_sem) return 2;
    // Its record of the resource, then given back through it.
    void* record = nullptr;
    // The record lies in b's task storage. Its address is that of the visible header, not of the
    // data behind it, and kOpDeqRecord takes that address in place of the name.
    task_for_each(&r.rb, [&](TaskStorage* s) {
      if (s->header.type == kTypeEnqueueRecord) record = &s->header;
    });
    if (record == nullptr || static_cast<EnqueueRecord*>(record)->mode != kEnqueueModeUow) return 3;
    return tmp(kTmpEnqueue, kOpDeqRecord, nullptr, record) == 0 ? 0 : 4;
  });
  ASSERT_EQ(b_waiting.await(), 'x');
  // b signals before it asks, so the pause gives it time to get in line behind a; the signal alone
  // does not prove that it waits.
  usleep(100 * 1000);
  a_release.send();
  EXPECT_EQ(wait_child(a, 10000), 0);
  EXPECT_EQ(wait_child(b, 10000), 0);
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

// a dies without dequeuing, so nothing it does can wake b: the resource has to be taken over from
// the dead process.
TEST_F(CrossProcessTest, EnqueueOfAKilledOwnerPassesToTheWaiter) {
  Signal a_holds, b_owns;
  pid_t a = child([&](Requester&) {
    if (enq(kOpEnqTaskWait, "RESOURCE-2") != 0) return 1;
    a_holds.send();
    pause();
    return 0;
  });
  ASSERT_EQ(a_holds.await(), 'x');
  pid_t b = child([&](Requester&) {
    if (enq(kOpEnqTaskWait, "RESOURCE-2") != 0) return 1;
    b_owns.send();
    return enq(kOpDeqTask, "RESOURCE-2") == 0 ? 0 : 2;
  });
  usleep(100 * 1000);
  kill(a, SIGKILL);
  EXPECT_EQ(wait_child(a, 5000), 128 + SIGKILL);
  EXPECT_EQ(b_owns.await(3000), 'x');
  EXPECT_EQ(wait_child(b, 10000), 0);
}

class SessionTest : public CrossProcessTest {
 protected:
  void SetUp() override {
    CrossProcessTest::SetUp();
    // One session only, so a second process has to wait for the first.
    ASSERT_NE(testing::install_connection("SYS1", "NETSYS01", "ALIASS01", 1, 1), nullptr);
  }
};

// Takes a session of SYS1 for transaction TPN1, the two halves of the 8-byte key, and checks that
// the conversation block points back to the session. The signal goes out only after these checks;
// the session is not given back here.
int take_session(Signal* got) {
  TmpRequest out{};
  if (tmp(kTmpSessions, kOpSpecial, "SYS1TPN1", nullptr, 0, &out) != 0) return 1;
  auto* s = static_cast<SessionEntry*>(out.entry);
  auto* conv = static_cast<ConversationBlock*>(out.extension);
  if (s == nullptr || conv == nullptr || conv->session != s) return 2;
  if (std::memcmp(s->partner_transaction, "TPN1", 4) != 0) return 3;
  if (got != nullptr) got->send();
  return 0;
}

TEST_F(SessionTest, SecondTakerWaitsUntilTheSessionIsGivenBack) {
  Signal a_owns, a_release, b_owns;
  pid_t a = child([&](Requester&) {
    TmpRequest out{};
    if (tmp(kTmpSessions, kOpSpecial, "SYS1TPN1", nullptr, 0, &out) != 0) return 1;
    a_owns.send();
    a_release.await();
    TmpRequest back{};
    back.function = kTmpSessions;
    back.operation = kOpGiveBack;
    back.entry = out.entry;
    tmp_service(&back);
    return int{back.result};
  });
  ASSERT_EQ(a_owns.await(), 'x');
  pid_t b = child([&](Requester&) { return take_session(&b_owns); });
  EXPECT_EQ(b_owns.await(300), 0);  // still waiting
  a_release.send();
  EXPECT_EQ(b_owns.await(3000), 'x');
  EXPECT_EQ(wait_child(a, 10000), 0);
  EXPECT_EQ(wait_child(b, 10000), 0);
}

TEST_F(SessionTest, SessionOfAKilledOwnerIsTaken) {
  Signal a_owns, b_owns;
  pid_t a = child([&](Requester&) {
    if (take_session(&a_owns) != 0) return 1;
    pause();
    return 0;
  });
  ASSERT_EQ(a_owns.await(), 'x');
  pid_t b = child([&](Requester&) { return take_session(&b_owns); });
  usleep(100 * 1000);
  kill(a, SIGKILL);
  EXPECT_EQ(wait_child(a, 5000), 128 + SIGKILL);
  EXPECT_EQ(b_owns.await(3000), 'x');
  EXPECT_EQ(wait_child(b, 10000), 0);
}

// Queues a message of `tag` for session `s`, as a link's gateway does.
void queue_for(SessionEntry* s, uint8_t tag) {
  RegionArea* a = process_state().area;
  lock_area();
  ElementHeader* e = region_get(a, 16, kTypeHandOver);
  e->link.clear();
  reinterpret_cast<uint8_t*>(e)[8] = tag;
  chain_append<4>(s->messages, e);
  unlock_area();
}
int queued(SessionEntry* s) {
  int n = 0;
  for (ElementHeader* e = s->messages.get(); e != nullptr; e = e->link.get()) ++n;
  return n;
}

// A conversation the process starts on a session drops what was queued there for an earlier
// one (a lost link's end record, a late answer); one going on, or a session taken by its id
// (an attach that came on it), keeps it.
TEST_F(SessionTest, AConversationStartingOnASessionDropsWhatAnEarlierOneLeft) {
  pid_t a = child([&](Requester&) {
    TmpRequest out{};
    if (tmp(kTmpSessions, kOpSpecial, "SYS1TPN1", nullptr, 0, &out) != 0) return 1;
    auto* s = static_cast<SessionEntry*>(out.entry);
    auto* conv = static_cast<ConversationBlock*>(out.extension);
    conv->state = 1;  // that conversation ended; its partner's late records follow
    queue_for(s, 1);
    queue_for(s, 2);
    // The only session is already this process's own, so the same one comes back without a wait.
    // With state 1 the two queued messages are dropped; with state 2 below, the one queued stays.
    if (tmp(kTmpSessions, kOpSpecial, "SYS1TPN1", nullptr, 0, &out) != 0 || out.entry != s) return 2;
    if (queued(s) != 0) return 3;
    conv->state = 2;  // going on: its partner's answer stays
    queue_for(s, 3);
    if (tmp(kTmpSessions, kOpSpecial, "SYS1TPN1", nullptr, 0, &out) != 0 || queued(s) != 1) return 4;
    conv->state = 0;
    char id[9] = {};
    // The first half of the key is now the session's own id instead of SYS1, and the message stays
    // although state is 0. The ninth byte keeps the string terminated; 8 are used.
    std::memcpy(id, s->id, 4);
    std::memcpy(id + 4, "TPN1", 4);
    if (tmp(kTmpSessions, kOpSpecial, id, nullptr, 0, &out) != 0 || queued(s) != 1) return 5;
    lock_area();
    region_release(process_state().area, chain_pop_front<4>(s->messages));
    unlock_area();
    return 0;
  });
  EXPECT_EQ(wait_child(a, 10000), 0);
}

// A participant element: header, 8 data bytes; +0x0b 1 asks for answers.
struct Participant {
  // Byte 0 is the type, bytes 1 to 3 the length of 16. Only three letters of PART are copied, to
  // bytes 8 to 10, so the flag at byte 11 survives.
  uint8_t bytes[16] = {};
  Participant() {
    bytes[0] = 0x55;
    store_be24(bytes + 1, 16);
    bytes[kParticipantWantsAnswers] = 1;
    std::memcpy(bytes + 8, "PART", 3);
  }
};

// Takes one copy (polling) and answers it with `value`.
int serve_one(uint8_t value) {
  // 1000 tries 5 ms apart give a copy about 5 seconds to arrive before the function gives up with
  // 1.
  for (int i = 0; i < 1000; ++i) {
    TmpRequest out{};
    if (tmp(kTmpParticipants, kOpPartTake, nullptr, nullptr, 0, &out) == 0) {
      auto* copy = static_cast<uint8_t*>(out.entry);
      if (std::memcmp(copy + 8, "PART", 3) != 0) return 2;
      copy[kParticipantAnswer] = value;
      return tmp(kTmpParticipants, kOpPartAnswer, nullptr, copy);
    }
    usleep(5000);
  }
  return 1;
}

// A waiter of the serving form leaves its wait with 19 when participant work arrives and
// keeps its place in line: the resource handed over while it serves is its own when it asks
// again, ahead of a waiter queued behind it.
TEST_F(CrossProcessTest, EnqueueServingFormKeepsItsPlaceWhileItServes) {
  Signal a_holds, a_release, b_away, b_resume, order;
  const char* name = "RESOURCE-3";
  pid_t a = child([&](Requester&) {
    if (enq(kOpEnqUowWait, name) != 0) return 1;
    a_holds.send();
    a_release.await();
    return enq(kOpDeqUow, name) == 0 ? 0 : 2;
  });
  ASSERT_EQ(a_holds.await(), 'x');
  pid_t b = child([&](Requester&) {
    TmpRequest out{};
    // b comes back with work to serve and without the resource; extension is what it hands in
    // again below to resume its place in line.
    if (tmp(kTmpEnqueue, kOpEnqUowServe, nullptr, const_cast<char*>(name), 10, &out) != kTmpAnswersDue ||
        out.extension == nullptr) {
      return 1;
    }
    TmpRequest taken{};
    if (tmp(kTmpParticipants, kOpPartTake, nullptr, nullptr, 0, &taken) != 0) return 2;
    b_away.send();
    b_resume.await();
    TmpRequest again{};
    again.function = kTmpEnqueue;
    again.operation = kOpEnqUowServe;
    again.entry = const_cast<char*>(name);
    again.key_class = 10;
    again.extension = out.extension;
    tmp_service(&again);
    if (again.result != 0) return 3;
    order.send('b');
    return enq(kOpDeqUow, name) == 0 ? 0 : 4;
  });
  // c starts only once b is counted as a waiter, so the line is b, then c.
  ASSERT_TRUE(wait_until([&] { return testing::enqueue_waiters(area_, name, 10) == 1; }, 10000));
  pid_t c = child([&](Requester&) {
    if (enq(kOpEnqUowWait, name) != 0) return 1;
    order.send('c');
    return enq(kOpDeqUow, name) == 0 ? 0 : 2;
  });
  ASSERT_TRUE(wait_until([&] { return testing::enqueue_waiters(area_, name, 10) == 2; }, 10000));
  Requester sender;
  ASSERT_EQ(sender.call(1), 0);
  Participant p;
  p.bytes[kParticipantWantsAnswers] = 0;
  EXPECT_EQ(tmp(kTmpParticipants, kOpPartSend, nullptr, p.bytes), 0);
  ASSERT_EQ(b_away.await(), 'x');
  EXPECT_EQ(testing::enqueue_waiters(area_, name, 10), 2u);   // b is still in line
  a_release.send();
  // a has given the resource back before b resumes, so it must have been kept for b; had it gone
  // to c, the order pipe would show c first.
  EXPECT_EQ(wait_child(a, 10000), 0);
  b_resume.send();
  EXPECT_EQ(order.await(), 'b');
  EXPECT_EQ(order.await(), 'c');
  EXPECT_EQ(wait_child(b, 10000), 0);
  EXPECT_EQ(wait_child(c, 10000), 0);
  sender.call(2);
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

// Two rounds, in which the middle one of three children answers 0 and then 8 while the others
// answer 0. The sender's key_class has to show the 8, so one nonzero answer is not lost among
// zeros.
TEST_F(CrossProcessTest, ParticipantBroadcastCollectsEveryAnswer) {
  for (uint8_t answer8 : {uint8_t{0}, uint8_t{8}}) {
    SCOPED_TRACE(int(answer8));
    Signal ready;
    std::vector<pid_t> kids;
    for (int i = 0; i < 3; ++i) {
      kids.push_back(child([&, i](Requester&) {
        ready.send();
        return serve_one(i == 1 ? answer8 : 0);
      }));
    }
    // The children signal after their call(1), so they are requesters before the broadcast goes
    // out; one that came too late would poll in vain.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ready.await(), 'x');
    Requester sender;
    ASSERT_EQ(sender.call(1), 0);
    Participant p;
    TmpRequest out{};
    EXPECT_EQ(tmp(kTmpParticipants, kOpPartSend, nullptr, p.bytes, 0, &out), 0);
    EXPECT_EQ(out.key_class, answer8);
    for (pid_t k : kids) EXPECT_EQ(wait_child(k, 10000), 0);
    sender.call(2);
  }
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

// The silent child is there for the broadcast but never takes or answers its copy, so the send can
// finish only if a dead process is no longer waited for.
TEST_F(CrossProcessTest, KilledRecipientDoesNotHoldTheSender) {
  Signal ready;
  pid_t silent = child([&](Requester&) {
    ready.send();
    pause();
    return 0;
  });
  pid_t answering = child([&](Requester&) {
    ready.send();
    return serve_one(0);
  });
  ASSERT_EQ(ready.await(), 'x');
  ASSERT_EQ(ready.await(), 'x');
  // The kill needs a process of its own, because the parent sits in the send until the answers are
  // in.
  pid_t killer = fork_child([&] {
    usleep(300 * 1000);
    kill(silent, SIGKILL);
    return 0;
  });
  Requester sender;
  ASSERT_EQ(sender.call(1), 0);
  Participant p;
  EXPECT_EQ(tmp(kTmpParticipants, kOpPartSend, nullptr, p.bytes), 0);
  EXPECT_EQ(wait_child(killer, 5000), 0);
  EXPECT_EQ(wait_child(silent, 5000), 128 + SIGKILL);
  EXPECT_EQ(wait_child(answering, 5000), 0);
  sender.call(2);
}

// Each sender is also a recipient of the other's broadcast, so both waiting without serving would
// block each other. kTmpAnswersDue tells a sender to serve a copy first and then go on collecting
// with kOpPartCollect; after 100 rounds it gives up.
TEST_F(CrossProcessTest, TwoSendersAtOnceBothFinish) {
  Signal ready, go;
  auto sender = [&](Requester&) {
    ready.send();
    go.await();
    Participant p;
    TmpRequest out{};
    uint8_t r = tmp(kTmpParticipants, kOpPartSend, nullptr, p.bytes, 0, &out);
    for (int rounds = 0; r == kTmpAnswersDue && rounds < 100; ++rounds) {
      if (serve_one(0) != 0) return 3;
      r = tmp(kTmpParticipants, kOpPartCollect, nullptr, nullptr, 0, &out);
    }
    if (r != 0) return 1;
    // The other's copy may still wait: serve it before leaving.
    TmpRequest left{};
    if (tmp(kTmpParticipants, kOpPartTake, nullptr, nullptr, 0, &left) == 0) {
      tmp(kTmpParticipants, kOpPartAnswer, nullptr, left.entry);
    }
    return 0;
  };
  pid_t a = child(sender);
  pid_t b = child(sender);
  ASSERT_EQ(ready.await(), 'x');
  ASSERT_EQ(ready.await(), 'x');
  go.send();
  go.send();
  EXPECT_EQ(wait_child(a, 15000), 0);
  EXPECT_EQ(wait_child(b, 15000), 0);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// On a QKN link each end starts conversations only on sessions of its own parity: odd for the
// region whose system name is the smaller, even for the other; none of its parity gives 22.
TEST_F(CrossProcessTest, QknLinkSessionsFollowTheRegionNamesParity) {
  // zzzzzzzz sorts after the region's name, so this end is the smaller and takes odd numbers; a
  // first byte of 1 or 2 sorts before it, which calls for even ones. SYS1 has a single session
  // that does not fit, hence the refusal. The other links need at least two sessions of the right
  // parity, as the child takes two.
  struct Case {
    const char* id;
    const char* netname;  // against the region's system name
    uint8_t sessions;
    int parity;           // of the session numbers taken; -1: refused with 22
  } cases[] = {{"SYSZ", "zzzzzzzz", 4, 1}, {"SYSA", "\x01       ", 4, 0}, {"SYS1", "\x02       ", 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ConnectionEntry* e = testing::install_connection(c.id, c.netname, (std::string(c.id) + "LINK").c_str(), c.sessions, 1);
    ASSERT_NE(e, nullptr);
    e->status = kConnectionQkn;
    pid_t p = child([&](Requester&) {
      // Two conversations of one process: two sessions, both of this end's parity.
      for (const char* tran : {"TPN1", "TPN2"}) {
        TmpRequest out{};
        std::string key = std::string(c.id) + tran;
        int rc = tmp(kTmpSessions, kOpSpecial, key.c_str(), nullptr, 0, &out);
        // 10 + rc keeps an unexpected result, even a 0, apart from success and from the codes 1
        // and 2.
        if (c.parity < 0) return rc == kTmpNoSessionKind ? 0 : 10 + rc;
        if (rc != 0) return 1;
        if (static_cast<SessionEntry*>(out.entry)->number % 2 != c.parity) return 2;
      }
      return 0;
    });
    EXPECT_EQ(wait_child(p, 10000), 0);
  }
}

}  // namespace
}  // namespace qrv
