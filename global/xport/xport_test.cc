// A fake gateway (this process, connected with sub-code 6 on a connection entry) and task
// processes (forked) exchanging messages through KJ_XPORT and request 15.
#include "global/xport/xport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "global/greq/requester.h"
#include "global/tmp/tmp_service.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/codeset/codeset.h"
#include "global/records/schedule_request.h"

namespace qrv {
namespace {

using testing::begin_child;
using testing::Requester;

// The test process plays the gateway throughout, while each task runs in a forked child on the
// same region. A child has its own copy of the test's locals, so it can report back only through
// its exit status, a pipe or the region.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    area_ = fx_.area();
    connection_ = testing::install_connection("GW01", "NETGW001", "ALIASGW1", 2);
    ASSERT_NE(connection_, nullptr);
    // Measured once the connection and its sessions exist, so their storage is not mistaken for a
    // leak when a test compares the free bytes at its end.
    free_at_start_ = testing::settle_region(area_);
    // The connect call works on the control block named here, so this must be set first.
    gateway_.rb.pcb = connection_->base.pcb();
    ASSERT_EQ(gateway_.call(0, 6), 0);
    ASSERT_EQ(gateway_.rb.requester_class, kClassRegionProcess);
    ASSERT_EQ(gateway_.rb.state, 1);
  }
  void TearDown() override { testing::free_terminal_copies(&gateway_.rb); }

  // Routes one message as the gateway and returns the response, 0 when it was accepted. A
  // length_delta other than 0 makes the stated length differ from the bytes passed: 100 claims a
  // record that runs past its end.
  uint8_t route(uint8_t number, uint8_t kind, const std::vector<uint8_t>& name, const std::vector<uint8_t>& record,
                int length_delta = 0) {
    return testing::route_message(gateway_, number, kind, name, record, length_delta);
  }
  SessionEntry* session(int index) { return testing::session_at(connection_, index); }

  RegionFixture fx_;
  RegionArea* area_ = nullptr;
  ConnectionEntry* connection_ = nullptr;
  uint32_t free_at_start_ = 0;
  Requester gateway_;
};

// The first byte counts the whole field, itself included: 3 covers the count and two characters.
const std::vector<uint8_t> kName = {3, 'N', 'M'};
// A record opens with a 2-byte big-endian length that counts itself, then a 2-byte identifier: 2 +
// 2 + 4 data bytes make 8.
const std::vector<uint8_t> kRecord = {0, 8, 0x12, 0x34, 'D', 'A', 'T', 'A'};

// A task that takes the session "GW01"/"TPN1" and runs `body` with its conversation block.
pid_t task(GlobalRequestAnchor* anchor, const std::function<int(ConversationBlock*)>& body) {
  return fork_child([anchor, body] {
    begin_child(anchor);
    Requester r;
    if (r.call(1) != 0) return 90;
    TmpRequest t{};
    std::memcpy(t.key, "GW01TPN1", 8);
    t.function = kTmpSessions;
    t.operation = kOpSpecial;
    tmp_service(&t);
    if (t.result != 0) return 91;
    int rc = body(static_cast<ConversationBlock*>(t.extension));
    // Made after the body whatever it returned, so a failing check does not skip it.
    r.call(2);
    return rc;
  });
}

// The outcome is read from the block; the service's own return value is just the unlock's code and
// is dropped.
uint8_t xport(ConversationBlock* b, uint8_t function) {
  b->xport_function = function;
  xport_service(b);
  return b->xport_rc;
}

// One good send is followed by two refused ones, and the gateway must then find exactly one
// message.
TEST_F(GatewayTest, SendPutsTheExactMessageOnTheConnectionAndPostsIt) {
  pid_t t = task(fx_.anchor(), [](ConversationBlock* b) {
    uint8_t name[] = {3, 'N', 'M'};
    uint8_t data[] = {0, 6, 0x12, 0xF1, 'H', 'I'};
    b->name_field = name;
    b->xport_data = data;
    b->xport_length = sizeof data;
    b->xport_kind = 1;
    if (xport(b, kXportSendData) != 0) return 1;
    b->xport_length = 3;  // below 4
    if (xport(b, kXportSendData) != kXportTooLong) return 2;
    name[0] = 0;
    // The length is valid again, so this refusal has to come from the zero name length.
    b->xport_length = 6;
    return xport(b, kXportSendData) == kXportTooLong ? 0 : 3;
  });
  EXPECT_EQ(wait_child(t, 10000), 0);
  EXPECT_EQ(gateway_.call(9), 0);
  EXPECT_EQ(gateway_.call(3), 0);
  auto* image = static_cast<uint8_t*>(gateway_.tb.pending_element);
  ASSERT_NE(image, nullptr);
  // The leading 13 counts the whole message: 2 for the length, 1 for the kind, 1 for the session
  // number, 3 for the name field and 6 for the record.
  const uint8_t expected[] = {0, 13, 1, session(0)->number, 3, 'N', 'M', 0, 6, 0x12, 0xF1, 'H', 'I'};
  EXPECT_EQ(image[0], kTypeHandOver);
  EXPECT_EQ(std::memcmp(image + 8, expected, sizeof expected), 0);
  // Nothing further is pending, so neither refused send left a message behind.
  EXPECT_EQ(gateway_.call(3), 1);
}

TEST_F(GatewayTest, RoutedRepliesReachTheReceivingTask) {
  // The third case offers 2 bytes for an 8-byte record, so the task gets the too-long outcome and
  // has no data to compare.
  struct Case {
    uint8_t kind;
    uint32_t receive_length;
    uint8_t rc;
  } cases[] = {{1, 100, kXportKind12}, {3, 100, kXportKind3}, {1, 2, kXportTooLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t t = task(fx_.anchor(), [&](ConversationBlock* b) {
      uint8_t area[128] = {};
      b->xport_data = area;
      b->receive_length = c.receive_length;
      (void)!write(fds[1], "r", 1);
      uint8_t rc = xport(b, kXportReceive);
      // Adding 100 keeps an unexpected outcome apart from the numbers of the checks below and
      // shows it in the exit status.
      if (rc != c.rc) return 100 + rc;
      if (rc == kXportTooLong) return 0;
      if (b->xport_length != kRecord.size() || std::memcmp(area, kRecord.data(), kRecord.size()) != 0) return 2;
      return b->xport_kind == c.kind ? 0 : 3;
    });
    char ch;
    pollfd p{fds[0], POLLIN, 0};
    // The parent holds the write end too, so a child that dies early gives no end of file; the
    // time limit is what stops the wait.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(fds[0], &ch, 1), 1);
    // The byte was written just before the receive call, so this pause gives the task time to be
    // waiting in it when the message is routed.
    usleep(50 * 1000);
    EXPECT_EQ(route(session(0)->number, c.kind, kName, kRecord), 0);
    EXPECT_EQ(wait_child(t, 10000), 0);
    close(fds[0]);
    close(fds[1]);
  }
  // Holds after the too-long case as well: that message is also taken off the session and its
  // storage given back.
  EXPECT_FALSE(session(0)->messages);
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

TEST_F(GatewayTest, ReceiveEndsWith3WhenTheRegionQuiesces) {
  pid_t t = task(fx_.anchor(), [](ConversationBlock* b) {
    uint8_t area[16];
    b->xport_data = area;
    b->receive_length = sizeof area;
    return xport(b, kXportReceive) == kXportEnded ? 0 : 1;
  });
  // Gives the task time to be waiting. After that the test changes just the region state and
  // routes nothing, so the receive has to end because of the state.
  usleep(200 * 1000);
  area_->region_state = kStateQuiescing;
  EXPECT_EQ(wait_child(t, 10000), 0);
  // Put back after the child has ended; done earlier, the waiting task might miss the quiescing
  // state.
  area_->region_state = kStateRunning;
}

TEST_F(GatewayTest, BadRoutedRecordsAreRefused) {
  EXPECT_EQ(route(77, 1, kName, kRecord), 22);                 // no such routing byte
  EXPECT_EQ(route(session(0)->number, 1, kName, kRecord, 100), testing::kRespInvalidForTest);  // length beyond
  EXPECT_EQ(route(session(0)->number, 1, {0}, kRecord), testing::kRespInvalidForTest);          // name length 0
  EXPECT_EQ(route(session(0)->number, 1, {40, 'X'}, kRecord), testing::kRespInvalidForTest);    // name beyond
  // An attach header whose TP name runs past it.
  std::vector<uint8_t> attach = {10, 0x05, 0x02, 0xFF, 0, 0, 0, 0, 5, 0xC1};
  // The header is 10 bytes long and its name starts at byte 9, so a name length of 5 would need
  // 14.
  EXPECT_EQ(route(session(0)->number, 1, attach, kRecord), testing::kRespInvalidForTest);
  // A null message for a session that does exist, so the session number cannot be the cause of the
  // refusal.
  gateway_.rb.operand.data = nullptr;
  gateway_.rb.target_kind = session(0)->number;
  EXPECT_EQ(gateway_.call(15), testing::kRespInvalidForTest);
  // A refusal must leave nothing behind: no message on the session, no schedule request and no
  // storage taken.
  EXPECT_FALSE(session(0)->messages);
  EXPECT_FALSE(area_->general_queue);
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

// No task holds a session here, so the attach has no receiver and must reach the idle task as a
// schedule request. The task then takes the session named in that request and reads the record
// that came with the attach.
TEST_F(GatewayTest, AttachOnAFreeSessionSchedulesAnIdleTaskThatBindsIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const uint8_t number = session(1)->number;
  char id[4];
  std::memcpy(id, session(1)->id, 4);
  pid_t t = fork_child([&] {
    begin_child(fx_.anchor());
    Requester r;
    if (r.call(1) != 0) return 90;
    (void)!write(fds[1], "r", 1);
    if (r.call(3) != 10) return 1;
    auto* e = static_cast<ScheduleRequest*>(r.tb.pending_element);
    if (e == nullptr || e->kind != kScheduleAttach || std::memcmp(e->transaction, "TPNX", 4) != 0) return 2;
    if (std::memcmp(e->passed_terminal, id, 4) != 0) return 3;
    static const char kZero[4] = {};
    if (std::memcmp(e->passed_transaction, kZero, 4) != 0) return 4;
    TmpRequest s{};
    // The 4-byte session id is set and the rest of the key stays zero, which asks for this one
    // session; task() asks by connection and transaction instead.
    std::memcpy(s.key, e->passed_terminal, 4);
    s.function = kTmpSessions;
    s.operation = kOpSpecial;
    tmp_service(&s);
    if (s.result != 0) return 5;
    auto* conv = static_cast<ConversationBlock*>(s.extension);
    if (std::memcmp(static_cast<SessionEntry*>(s.entry)->id, id, 4) != 0) return 6;
    uint8_t area[64];
    conv->xport_data = area;
    conv->receive_length = sizeof area;
    if (xport(conv, kXportReceive) != kXportKind12) return 7;  // the attach's own record
    testing::free_terminal_copies(&r.rb);
    r.call(2);
    return 0;
  });
  char ch;
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(read(fds[0], &ch, 1), 1);
  usleep(50 * 1000);
  // Byte 0 is the header's whole length and byte 8 the length of the transaction name that starts
  // at byte 9, so 9 + 4 = 13. The name travels in EBCDIC, while the task above finds it in
  // Latin-1.
  std::vector<uint8_t> attach = {13, 0x05, 0x02, 0xFF, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  latin1_to_ebcdic("TPNX", attach.data() + 9, 4);
  EXPECT_EQ(route(number, 1, attach, kRecord), 0);
  EXPECT_EQ(wait_child(t, 10000), 0);
  close(fds[0]);
  close(fds[1]);
}

// The first two bytes are X'FFFF' and not a length, so the 32767 the task expects has to come from
// the routed length and not from the record itself.
TEST_F(GatewayTest, SplitPieceOf32767BytesArrivesWhole) {
  std::vector<uint8_t> piece(32767, 0x5A);
  piece[0] = 0xFF;
  piece[1] = 0xFF;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t t = task(fx_.anchor(), [&](ConversationBlock* b) {
    std::vector<uint8_t> area(40000);
    b->xport_data = area.data();
    b->receive_length = static_cast<uint32_t>(area.size());
    (void)!write(fds[1], "r", 1);
    if (xport(b, kXportReceive) != kXportKind12) return 1;
    if (b->xport_length != piece.size()) return 2;
    return std::memcmp(area.data(), piece.data(), piece.size()) == 0 ? 0 : 3;
  });
  char ch;
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(read(fds[0], &ch, 1), 1);
  usleep(50 * 1000);
  EXPECT_EQ(route(session(0)->number, 1, kName, piece), 0);
  EXPECT_EQ(wait_child(t, 10000), 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

TEST_F(GatewayTest, ControlMessageLookAndSendThenReceive) {
  pid_t t = task(fx_.anchor(), [](ConversationBlock* b) {
    b->xport_kind = 3;
    if (xport(b, kXportSendControl) != 0) return 1;
    uint8_t name[16] = {};
    b->name_field = name;
    if (xport(b, kXportLook) != kXportNothing) return 2;
    return 0;
  });
  EXPECT_EQ(wait_child(t, 10000), 0);
  ASSERT_EQ(gateway_.call(3), 0);
  auto* image = static_cast<uint8_t*>(gateway_.tb.pending_element);
  ASSERT_NE(image, nullptr);
  // The element's size is a 24-bit big-endian field; 32 bytes hold the 8-byte header and the
  // 9-byte message.
  EXPECT_EQ(load_be24(image + 1), 32u);
  const uint8_t control[] = {0, 9, 3, session(0)->number, 0x01, 0x00, 0x04, 0x12, 0xF1};
  EXPECT_EQ(std::memcmp(image + 8, control, sizeof control), 0);

  // A message waits; look copies its name field and leaves it; send and receive takes it.
  // It is routed once the task holds the session (what waits on a session for a conversation
  // not yet started is dropped when one starts).
  int fds[2], taken[2];
  // Two pipes fix the order: the task says it holds the session, the test routes the message, and
  // after that the task looks.
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(pipe(taken), 0);
  pid_t u = task(fx_.anchor(), [&](ConversationBlock* b) {
    (void)!write(taken[1], "t", 1);
    char ch;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(fds[0], &ch, 1) != 1) return 1;
    uint8_t name[16] = {};
    b->name_field = name;
    if (xport(b, kXportLook) != 0 || name[0] != 3 || name[1] != 'N') return 2;
    // Send, then the receive reads into the same data address.
    uint8_t data[32] = {0, 4, 0x12, 0x34};
    b->xport_data = data;
    b->xport_length = 4;
    // The send goes by xport_length and the receive by receive_length: 4 bytes go out and up to 32
    // may come back into the same array.
    b->receive_length = sizeof data;
    b->xport_kind = 1;
    if (xport(b, kXportSendReceive) != kXportKind12) return 3;
    if (b->xport_length != kRecord.size() || std::memcmp(data, kRecord.data(), kRecord.size()) != 0) return 4;
    return 0;
  });
  char ch;
  pollfd p{taken[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(read(taken[0], &ch, 1), 1);
  EXPECT_EQ(route(session(0)->number, 1, kName, kRecord), 0);
  (void)!write(fds[1], "g", 1);
  EXPECT_EQ(wait_child(u, 10000), 0);
  for (int fd : {fds[0], fds[1], taken[0], taken[1]}) close(fd);
  testing::free_terminal_copies(&gateway_.rb);
  // The task's data message waits for the gateway.
  EXPECT_EQ(gateway_.call(3), 0);
}

// A session given back while a message waits on it: an attach that came while the owner was
// finishing is scheduled (the transaction it names, on the session), any other message freed.
TEST_F(GatewayTest, SessionGivenBackWithAQueuedAttachSchedulesIt) {
  std::vector<uint8_t> attach = {13, 0x05, 0x02, 0xFF, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  latin1_to_ebcdic("TPNQ", attach.data() + 9, 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> name;
    bool scheduled;
  } cases[] = {{"attach", attach, true}, {"data record", kName, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int taken[2], go[2];
    ASSERT_EQ(pipe(taken), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t t = task(fx_.anchor(), [&](ConversationBlock* b) {
      // The task may be given either session, so it reports which one the test has to route to.
      const uint8_t number = b->session->number;
      (void)!write(taken[1], &number, 1);
      char ch;
      // Waiting here keeps the session owned until the message is queued on it, which is the
      // situation under test.
      if (read(go[0], &ch, 1) != 1) return 10;
      TmpRequest back{};
      back.function = kTmpSessions;
      back.operation = kOpGiveBack;
      back.entry = b->session;
      tmp_service(&back);
      return back.result == 0 ? 0 : 11;
    });
    uint8_t number = 0;
    pollfd p{taken[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(taken[0], &number, 1), 1);
    EXPECT_EQ(route(number, 1, c.name, kRecord), 0);
    (void)!write(go[1], "g", 1);
    EXPECT_EQ(wait_child(t, 10000), 0);
    SessionEntry* s = nullptr;
    for (int i = 0; i < 2; ++i)
      if (session(i)->number == number) s = session(i);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->messages.raw() != 0, c.scheduled);  // the attach stays for the scheduled task
    auto* e = reinterpret_cast<ScheduleRequest*>(area_->general_queue.get());
    if (c.scheduled) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, kScheduleAttach);
      EXPECT_EQ(std::memcmp(e->transaction, "TPNQ", 4), 0);
      EXPECT_EQ(std::memcmp(e->passed_terminal, s->id, 4), 0);
      // No task is there to take the request, so the test empties both chains itself; the data
      // record case that follows expects an empty general queue.
      lock_area();
      region_release(area_, chain_pop_front<4>(area_->general_queue));
      while (ElementHeader* m = chain_pop_front<4>(s->messages)) region_release(area_, m);
      unlock_area();
    } else {
      EXPECT_EQ(e, nullptr);
    }
    for (int fd : {taken[0], taken[1], go[0], go[1]}) close(fd);
  }
}

}  // namespace
}  // namespace qrv
