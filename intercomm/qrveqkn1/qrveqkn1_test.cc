// QRVEQKN1 loaded by name in task processes (forked) of a fixture region, against a fake
// gateway (this process, connected with sub-code 6 on the partner's connection entry): what
// the module puts on the link and what it makes of what the gateway routes back.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "global/greq/requester.h"
#include "global/records/anchor.h"
#include "global/tmp/tmp_service.h"
#include "global/services.h"
#include "global/xport/xport.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"

namespace qrv {
namespace {

using testing::begin_child;
using testing::Requester;

using Qkn1Fn = int32_t (*)(void*, void*);

class Qkn1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    area_ = fx_.area();
    connection_ = testing::install_connection("GW01", "NETGW001", "ALIASGW1", 2);
    ASSERT_NE(connection_, nullptr);
    testing::settle_region(area_);
    gateway_.rb.pcb = connection_->base.pcb();
    ASSERT_EQ(gateway_.call(0, 6), 0);
    ASSERT_EQ(pipe(ready_), 0);
  }
  void TearDown() override {
    testing::free_terminal_copies(&gateway_.rb);
    close(ready_[0]);
    close(ready_[1]);
  }

  // A task that connects, takes the session key8 (a system id and a transaction, or a session
  // id) into its own conversation block, says so on the pipe and runs `body`.
  pid_t task(const char* key8, const std::function<int(Qkn1Fn, GlobalRequestAnchor*, ConversationBlock*)>& body) {
    return fork_child([this, key8, body] {
      begin_child(fx_.anchor());
      static GlobalRequestAnchor a = *fx_.anchor();
      a.kj_tmp = tmp_service;
      a.kj_xport = xport_service;
      a.kj_trace = trace_service;
      static std::vector<uint8_t> buffer(kIntersystemBufferLength);
      buffer[0] = kTypeIntersystemBuffer;
      store_be24(buffer.data() + 1, kIntersystemBufferLength);
      a.intersystem_buffer = buffer.data();
      process_state().anchor->intersystem_buffer = buffer.data();  // what a session request gives
      Requester r;
      if (r.call(1) != 0) return 90;
      a.blocks = &r.rb;
      CallPin pin;
      if (!loader().enter("QRVEQKN1", &pin).ok()) return 91;
      static ConversationBlock b{};
      std::memcpy(b.partner_id + 4, key8, 4);
      if (std::memcmp(key8 + 4, "    ", 4) != 0) {
        TmpRequest t{};
        std::memcpy(t.key, key8, 8);
        t.function = kTmpSessions;
        t.operation = kOpSpecial;
        t.extension = &b;
        tmp_service(&t);
        if (t.result != 0 || t.extension != &b || b.session == nullptr) return 92;
      }
      b.buffer = buffer.data();
      (void)!write(ready_[1], "r", 1);
      int rc = body(reinterpret_cast<Qkn1Fn>(pin.address()), &a, &b);
      r.call(2);
      return rc;
    });
  }
  void wait_ready() {
    char ch;
    pollfd p{ready_[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(ready_[0], &ch, 1), 1);
  }
  // The next message the tasks left for the gateway: kind, session number, name field, record.
  struct Message {
    uint8_t kind = 0, number = 0;
    std::vector<uint8_t> name, record;
  };
  bool take(Message* m) {
    for (int i = 0; i < 1000; ++i) {
      testing::free_terminal_copies(&gateway_.rb);
      gateway_.call(9);
      if (gateway_.call(3) == 0 && gateway_.tb.pending_element != nullptr) {
        auto* e = static_cast<const uint8_t*>(gateway_.tb.pending_element);
        const uint32_t length = load_be16(e + 8);
        m->kind = e[10];
        m->number = e[11];
        m->name.assign(e + 12, e + 12 + e[12]);
        m->record.assign(e + 12 + e[12], e + 8 + length);
        return true;
      }
      usleep(10 * 1000);
    }
    return false;
  }
  uint8_t route(uint8_t number, uint8_t kind, const std::vector<uint8_t>& name,
                const std::vector<uint8_t>& record) {
    return testing::route_message(gateway_, number, kind, name, record);
  }
  SessionEntry* session(int index) { return testing::session_at(connection_, index); }

  RegionFixture fx_;
  RegionArea* area_ = nullptr;
  ConnectionEntry* connection_ = nullptr;
  Requester gateway_;
  int ready_[2] = {-1, -1};
};

// A record of `n` bytes from byte 8 of a buffer: its length, identifier X'12F1', a pattern.
std::vector<uint8_t> record(uint32_t n) {
  std::vector<uint8_t> r(n);
  for (uint32_t i = 4; i < n; ++i) r[i] = static_cast<uint8_t>(i * 31 + n);
  store_be16(r.data(), n > 0xFFFF ? 0 : n);
  r[2] = 0x12;
  r[3] = 0xF1;
  return r;
}

// Function 2 on a new conversation: the attach (the transaction, the user id of the context,
// no password, this region's name), the record, and the answer the gateway routes back.
TEST_F(Qkn1Test, FirstSendCarriesTheAttachAndTheAnswerComesBack) {
  pid_t t = task("GW01ECHO", [](Qkn1Fn qkn1, GlobalRequestAnchor* a, ConversationBlock* b) {
    latin1_to_ebcdic("ECHO", b->partner_transaction, 4);
    static uint8_t context[32];
    std::memset(context, ' ', sizeof context);
    std::memcpy(context + 0x0c, "ALICE", 5);
    std::memcpy(context + 0x14, "SECRET", 6);
    b->caller_context = context;
    std::vector<uint8_t> out = record(100);
    std::memcpy(b->buffer + 8, out.data(), out.size());
    b->data_length = 100;
    b->function = kConvSendReceive;
    qkn1(a, b);
    if (b->response != 0) return 1;
    if (b->state != 2) return 2;
    if (b->data_length != 6 || std::memcmp(b->buffer + 8, "\0\6\x12\xF1OK", 6) != 0) return 3;
    b->function = kConvEndNormal;
    qkn1(a, b);
    return b->state == 0 ? 0 : 4;
  });
  wait_ready();
  Message m;
  ASSERT_TRUE(take(&m));
  EXPECT_EQ(m.kind, 0);
  EXPECT_EQ(m.record, record(100));
  ASSERT_GE(m.name.size(), 20u);
  const uint8_t head[] = {0x05, 0x02, 0xFF, 0x00, 0x03, 0xD1, 0x40, 4};
  EXPECT_EQ(std::memcmp(m.name.data() + 1, head, sizeof head), 0);
  uint8_t echo[4];
  latin1_to_ebcdic("ECHO", echo, 4);
  EXPECT_EQ(std::memcmp(m.name.data() + 9, echo, 4), 0);
  // One security sub-field: the user id; the password goes nowhere.
  EXPECT_EQ(m.name[13], 7);
  const uint8_t user[] = {6, 0x02, 'A', 'L', 'I', 'C', 'E'};
  EXPECT_EQ(std::memcmp(m.name.data() + 14, user, sizeof user), 0);
  EXPECT_EQ(m.name[0], 29 + 4 + 7);
  EXPECT_EQ(m.name.size(), m.name[0]);
  EXPECT_EQ(m.name[21], 0x11);
  EXPECT_EQ(std::memcmp(m.name.data() + 23, area_->region_name, 8), 0);
  EXPECT_EQ(std::string(m.name.begin(), m.name.end()).find("SECRET"), std::string::npos);
  EXPECT_EQ(route(m.number, 0, {1}, {0, 6, 0x12, 0xF1, 'O', 'K'}), 0);
  ASSERT_TRUE(take(&m));
  EXPECT_EQ(m.kind, 1);  // the normal end
  EXPECT_EQ(m.name, std::vector<uint8_t>{1});
  EXPECT_EQ(wait_child(t, 10000), 0);
}

// Records of 32,767 bytes go whole, longer ones in two pieces; the receiving side puts a
// record of two pieces together byte for byte. A partner ending abnormally gives state 0.
TEST_F(Qkn1Test, LongRecordsGoInTwoPiecesAndComeBackWhole) {
  for (uint32_t n : {32767u, 32768u, 40000u}) {
    SCOPED_TRACE(n);
    pid_t t = task("GW01ECHO", [n](Qkn1Fn qkn1, GlobalRequestAnchor* a, ConversationBlock* b) {
      std::memcpy(b->partner_transaction, "ECHO", 4);
      std::vector<uint8_t> out = record(n);
      std::memcpy(b->buffer + 8, out.data(), n);
      b->data_length = n;
      b->function = kConvSend;
      qkn1(a, b);
      if (b->state != 2) return 1;
      b->function = kConvReceive;
      qkn1(a, b);
      if (b->state != 2 || b->data_length != n) return 2;
      if (n > 32767) store_be16(out.data(), n);  // a record put together carries its length
      if (std::memcmp(b->buffer + 8, out.data(), n) != 0) return 3;
      b->function = kConvReceive;
      qkn1(a, b);
      return b->state == 0 ? 0 : 4;  // the partner's abnormal end
    });
    wait_ready();
    std::vector<Message> pieces(1);
    ASSERT_TRUE(take(&pieces[0]));
    if (n > 32767) {
      pieces.emplace_back();
      ASSERT_TRUE(take(&pieces[1]));
      ASSERT_EQ(pieces[0].record.size(), 32767u);
      EXPECT_EQ(load_be16(pieces[0].record.data()), 0xFFFF);
      ASSERT_EQ(pieces[1].record.size(), n - 32763);
      EXPECT_EQ(load_be16(pieces[1].record.data()), n - 32763);
      EXPECT_EQ(load_be16(pieces[1].record.data() + 2), 0x12F1);
      EXPECT_EQ(pieces[1].name, std::vector<uint8_t>{1});
    } else {
      EXPECT_EQ(pieces[0].record, record(n));
    }
    for (const Message& m : pieces) EXPECT_EQ(route(m.number, 0, {1}, m.record), 0);
    EXPECT_EQ(route(pieces[0].number, 3, {1}, {0, 4, 0, 0}), 0);
    EXPECT_EQ(wait_child(t, 10000), 0);
  }
}

// Function 1 binds the session the attach arrived on and reads the attach: transaction id,
// synchronisation level, the user id into the context.
TEST_F(Qkn1Test, AcceptReadsTheAttachOfItsSession) {
  char id[5] = {};
  std::memcpy(id, session(1)->id, 4);
  const uint8_t number = session(1)->number;
  std::string key = std::string(id, 4) + "    ";
  SessionEntry* routed_to = session(1);
  pid_t t = task(key.c_str(), [routed_to](Qkn1Fn qkn1, GlobalRequestAnchor* a, ConversationBlock* b) {
    // The accept reads what was routed before it: it waits for the attach to be there.
    if (!wait_until([&] {
          lock_area();
          const bool there = routed_to->messages.raw() != 0;
          unlock_area();
          return there;
        }, 10000))
      return 7;
    static uint8_t context[32];
    std::memset(context, 'x', sizeof context);
    b->caller_context = context;
    b->function = kConvAccept;
    qkn1(a, b);
    if (b->response != 0) return 1;
    if (b->state != 3 || b->conversation_type != 2 || b->sync_level != 1) return 2;
    uint8_t tpnx[4];
    latin1_to_ebcdic("TPNX", tpnx, 4);
    if (std::memcmp(b->partner_transaction, tpnx, 4) != 0) return 3;  // as it came: EBCDIC
    if (std::memcmp(context + 0x0c, "BOB     ", 8) != 0) return 4;
    b->function = kConvReceive;
    qkn1(a, b);
    if (b->data_length != 8 || std::memcmp(b->buffer + 8, "\0\x08\x12\x34" "DATA", 8) != 0) return 5;
    return b->state == 2 ? 0 : 6;
  });
  // The attach's transaction id goes EBCDIC on the link.
  std::vector<uint8_t> attach = {0, 0x05, 0x02, 0xFF, 0, 0x03, 0xD1, 0x40, 4, 0, 0, 0, 0,
                                 10, 4, 0x02, 'B', 'O', 'B', 6, 0x01, 'P', 'W', 'D', '1', 'X',
                                 0x11, 0x08, 'O', 'T', 'H', 'E', 'R', ' ', ' ', ' ', 0, 1, 0, 0, 0, 0, 0, 0, 0};
  latin1_to_ebcdic("TPNX", attach.data() + 9, 4);
  attach[0] = static_cast<uint8_t>(attach.size());
  EXPECT_EQ(route(number, 0, attach, {0, 8, 0x12, 0x34, 'D', 'A', 'T', 'A'}), 0);
  wait_ready();
  EXPECT_EQ(wait_child(t, 10000), 0);
}

}  // namespace
}  // namespace qrv
