// QRVEAPPC and QRVEQKN2 against a scripted __APPC_C: for each state and function, the verbs
// issued, the response and the new state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "global/records/conversation_block.h"
#include "global/records/terminal_block.h"
#include "global/records/tmp_records.h"
#include "intercomm/qrveappc/appc_fake.h"
#include "platform/appc/appc.h"
#include "platform/loader/loader.h"

namespace qrv {
namespace {

using appcfake::Step;
using ModuleFn = int32_t (*)(void*, void*);

struct Modules {
  ModuleFn appc = nullptr, qkn2 = nullptr;
  appcfake::ScriptFn script = nullptr;
  appcfake::CallsFn calls = nullptr;
};

Modules& modules() {
  static Modules m = [] {
    Modules m;
    std::string dir = std::string(QRV_APPCFAKE_DIR);
    setenv("ZJMODP", dir.c_str(), 1);
    void* p = nullptr;
    EXPECT_TRUE(loader().load("appcfake", nullptr).ok());
    EXPECT_TRUE(loader().load("qrveappc", nullptr).ok());
    EXPECT_TRUE(loader().load("qrveqkn2", nullptr).ok());
    if (loader().resolve("APPCFAKE_SCRIPT", &p).ok()) m.script = reinterpret_cast<appcfake::ScriptFn>(p);
    if (loader().resolve("APPCFAKE_CALLS", &p).ok()) m.calls = reinterpret_cast<appcfake::CallsFn>(p);
    if (loader().resolve("QRVEAPPC", &p).ok()) m.appc = reinterpret_cast<ModuleFn>(p);
    if (loader().resolve("QRVEQKN2", &p).ok()) m.qkn2 = reinterpret_cast<ModuleFn>(p);
    return m;
  }();
  return m;
}

class CommandModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(modules().appc, nullptr);
    ASSERT_NE(modules().qkn2, nullptr);
    ASSERT_NE(modules().script, nullptr);
    buffer_.assign(65535, 0);
    buffer_[2] = 0xFF;
    buffer_[3] = 0xFF;
    std::memset(&connection_, 0, sizeof connection_);
    std::memcpy(connection_.base.alias, "RB01LU  ", 8);
    std::memcpy(connection_.lu_alias, "RA01LU  ", 8);
    std::memcpy(connection_.protocol, "LU62    ", 8);
    std::memset(&block_, 0, sizeof block_);
    std::memcpy(block_.partner_transaction, "\xC3\xE5\xD4\xC9", 4);  // CVMI
    block_.buffer = buffer_.data();
    block_.connection = &connection_;
  }
  // Runs one step with `script`; the opcodes of the verbs issued.
  std::vector<uint16_t> step(bool qkn2, uint8_t state, uint8_t function,
                             std::vector<Step> script = {}) {
    block_.state = state;
    block_.function = function;
    modules().script(script.data(), script.size());
    (qkn2 ? modules().qkn2 : modules().appc)(&anchor_, &block_);
    std::vector<uint16_t> ops;
    for (const appcfake::Call& c : calls()) ops.push_back(c.opcode);
    return ops;
  }
  // Ends conversations until QRVEAPPC's program use count is 0 (earlier cases of this
  // process may have left it higher).
  void drain() {
    for (int i = 0; i < 16; ++i) {
      std::vector<uint16_t> v = step(false, 2, kConvEndNormal);
      if (v.size() == 2) return;
    }
    FAIL() << "the use count never reached 0";
  }
  std::vector<appcfake::Call> calls() {
    size_t n = 0;
    const appcfake::Call* c = modules().calls(&n);
    return std::vector<appcfake::Call>(c, c + n);
  }
  void record(uint32_t length) {
    block_.data_length = length;
    buffer_[8] = static_cast<uint8_t>(length >> 8);
    buffer_[9] = static_cast<uint8_t>(length);
    buffer_[10] = 0x12;
    buffer_[11] = 0xF2;
    for (uint32_t i = 4; i < length; ++i) buffer_[8 + i] = static_cast<uint8_t>(i);
  }

  GlobalRequestAnchor anchor_{};
  ConversationBlock block_{};
  ConnectionEntry connection_{};
  std::vector<uint8_t> buffer_;
};

constexpr uint16_t kTpS = appc::kTpStarted, kAlloc = appc::kAllocate, kSend = appc::kSendData,
                   kRecv = appc::kReceiveAndWait, kDeal = appc::kDeallocate, kTpE = appc::kTpEnded;

const uint8_t kAnswer[] = {0x00, 0x08, 0x12, 0xF2, 'O', 'K', '!', '!'};

TEST_F(CommandModule, SendReceiveFromStateZeroIssuesTheFourVerbs) {
  record(10);
  Step got{0, 0, 1, 2, kAnswer, sizeof kAnswer};
  EXPECT_EQ(step(false, 0, kConvSendReceive, {{}, {}, {}, got}),
            (std::vector<uint16_t>{kTpS, kAlloc, kSend, kRecv}));
  EXPECT_EQ(block_.response, 0);
  EXPECT_EQ(block_.state, 2);
  EXPECT_EQ(block_.data_length, sizeof kAnswer);
  EXPECT_EQ(std::memcmp(buffer_.data() + 8, kAnswer, sizeof kAnswer), 0);
  std::vector<appcfake::Call> c = calls();
  EXPECT_EQ(std::memcmp(c[0].vcb + 26, "\xC3\xE5\xD4\xC9\x4B\xD4\xC3\xE4\x40", 9), 0);
  EXPECT_EQ(std::memcmp(c[1].vcb + 36, "RB01LU  ", 8), 0);
  EXPECT_EQ(std::memcmp(c[1].vcb + 44, "\xD3\xE4\xF6\xF2\x40", 5), 0);  // mode in EBCDIC
  EXPECT_EQ(c[1].vcb[116], 0) << "no password is ever sent";
  EXPECT_EQ(c[2].sent_length, 10u);
  EXPECT_EQ(std::memcmp(block_.partner_id, "TPID0001", 8), 0);
}

// The user id of an ALLOCATE: the signed-on user of the task's terminal in EBCDIC, else
// blanks; the password field stays blank and the security 0, in both builds.
TEST_F(CommandModule, AllocateSendsTheSignedOnUserIdAndNoPassword) {
  struct Case {
    const char* name8;  // terminal block +0x0c; null: the task has no terminal
    const uint8_t* user10;
  };
  const uint8_t blanks[10] = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
  const uint8_t jones[10] = {0xD1, 0xD6, 0xD5, 0xC5, 0xE2, 0x40, 0x40, 0x40, 0x40, 0x40};
  const Case cases[] = {{nullptr, blanks},
                        {"\0\0\0\0\0\0\0\0", blanks},
                        {"T001    ", blanks},  // the terminal's own name: nobody signed on
                        {"JONES   ", jones}};
  for (bool qkn2 : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(qkn2 ? "QRVEQKN2 " : "QRVEAPPC ") +
                   (k.name8 == nullptr ? "no terminal" : std::string(k.name8, 8)));
      drain();
      GlobalRequestBlock rb{};
      TerminalBlock t;
      t.clear_image();
      t.set_terminal_id("T001");
      if (k.name8 != nullptr) {
        std::memcpy(t.image + TerminalBlock::kName, k.name8, 8);
        rb.terminal = &t;
      }
      anchor_.blocks = &rb;
      record(10);
      Step got{0, 0, 1, 2, kAnswer, sizeof kAnswer};
      step(qkn2, 0, kConvSendReceive, {{}, {}, {}, got});
      anchor_.blocks = nullptr;
      std::vector<appcfake::Call> c = calls();
      ASSERT_GE(c.size(), 2u);
      ASSERT_EQ(c[1].opcode, kAlloc);
      EXPECT_EQ(c[1].vcb[116], 0);
      EXPECT_EQ(std::memcmp(c[1].vcb + 128, blanks, 10), 0) << "no password";
      EXPECT_EQ(std::memcmp(c[1].vcb + 138, k.user10, 10), 0);
      step(qkn2, 2, kConvEndNormal);
    }
  }
}

TEST_F(CommandModule, AllocateFailureSendsNothingAndEndsTheProgram) {
  drain();
  record(10);
  Step refused{appc::kAllocationError, appc::kAllocationFailure};
  EXPECT_EQ(step(false, 0, kConvSendReceive, {{}, refused}),
            (std::vector<uint16_t>{kTpS, kAlloc, kTpE}));
  EXPECT_EQ(block_.response, appc::kAllocationError);
  EXPECT_EQ(block_.secondary_rc, appc::kAllocationFailure);
  EXPECT_EQ(block_.state, 0);
}

TEST_F(CommandModule, PartnerEndingWithDataGivesStateOneThenTpEnded) {
  drain();
  block_.conversation_id = 7;
  Step last{appc::kDeallocatedNormal, 0, 0, 2, kAnswer, sizeof kAnswer};
  EXPECT_EQ(step(false, 2, kConvReceive, {last}), (std::vector<uint16_t>{kRecv, kTpE}));
  EXPECT_EQ(block_.response, 0) << "X'0009' never goes to the response";
  EXPECT_EQ(block_.data_length, sizeof kAnswer);
  EXPECT_EQ(block_.state, 0);
}

TEST_F(CommandModule, RefusedStepsAndEndedStates) {
  drain();
  struct Row {
    uint8_t state, function;
    std::vector<uint16_t> verbs;
    uint16_t response;
    uint8_t new_state;
  };
  for (const Row& r : std::vector<Row>{{3, kConvSend, {}, 1, 3},
                                       {3, kConvSendReceive, {}, 1, 3},
                                       {0, kConvReceive, {}, 1, 0},
                                       {2, 9, {}, 1, 2},
                                       {4, kConvSendReceive, {kDeal, kTpE}, 1, 0},
                                       {6, kConvReceive, {kDeal, kTpE}, 1, 0},
                                       {2, kConvEndNormal, {kDeal, kTpE}, 0, 0},
                                       {3, kConvEndError, {kDeal, kTpE}, 0, 0}}) {
    block_.response = 0;
    EXPECT_EQ(step(false, r.state, r.function), r.verbs) << int(r.state) << "/" << int(r.function);
    EXPECT_EQ(block_.response, r.response) << int(r.state) << "/" << int(r.function);
    EXPECT_EQ(block_.state, r.new_state) << int(r.state) << "/" << int(r.function);
  }
}

TEST_F(CommandModule, SendsOf32767And32768Bytes) {
  drain();
  record(32767);
  EXPECT_EQ(step(false, 2, kConvSend), (std::vector<uint16_t>{kSend}));
  EXPECT_EQ(calls()[0].sent_length, 32767u);
  record(32768);
  EXPECT_EQ(step(false, 2, kConvSend2), (std::vector<uint16_t>{kSend, kSend, kTpE}));
  std::vector<appcfake::Call> c = calls();
  EXPECT_EQ(c[0].sent_length, 32767u);
  EXPECT_EQ(c[0].sent[0], 0xFF);
  EXPECT_EQ(c[0].sent[1], 0xFF);
  EXPECT_EQ(c[0].vcb[30], 0);
  EXPECT_EQ(c[1].sent_length, 5u);
  EXPECT_EQ(std::memcmp(c[1].sent, "\x00\x05\x12\xF2", 4), 0);
  EXPECT_EQ(c[1].vcb[30], 5) << "the last segment sends and deallocates";
  EXPECT_EQ(block_.state, 0);
}

TEST_F(CommandModule, SegmentedReceiveIsRebuiltContiguous) {
  std::vector<uint8_t> first(32767), second(5);
  first[0] = first[1] = 0xFF;
  first[2] = 0x12;
  first[3] = 0xF2;
  for (size_t i = 4; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  second = {0x00, 0x05, 0x12, 0xF2, 0xAB};
  Step s1{0, 0, 0, 2, first.data(), 32767}, s2{0, 0, 1, 2, second.data(), 5};
  EXPECT_EQ(step(false, 3, kConvReceive, {s1, s2}), (std::vector<uint16_t>{kRecv, kRecv}));
  EXPECT_EQ(block_.data_length, 32767u - 4 + 5);
  EXPECT_EQ(buffer_[8], 0x00);
  EXPECT_EQ(buffer_[9], 0x05);
  for (size_t i = 4; i < first.size(); ++i) ASSERT_EQ(buffer_[8 + i], first[i]) << i;
  EXPECT_EQ(buffer_[8 + 32767], 0xAB);
  EXPECT_EQ(block_.state, 2);
}

TEST_F(CommandModule, DeallocationTypesOfANormalEnd) {
  struct Row {
    bool qkn2;
    bool accepted;
    const char* transaction;
    uint8_t type;
  };
  for (const Row& r : std::vector<Row>{{false, true, "\xC3\xE5\xD4\xC9", 0},
                                       {false, true, "\xC3\xD7\xD4\xC9", 0},
                                       {false, true, "\xC1\xC2\xC3\xC4", 1},
                                       {false, false, "\xC1\xC2\xC3\xC4", 0},
                                       {true, true, "\xC1\xC2\xC3\xC4", 0},
                                       {true, true, "\xC3\xE5\xD4\xC9", 0}}) {
    block_.conversation_type = r.accepted ? 2 : 0;
    std::memcpy(block_.partner_transaction, r.transaction, 4);
    step(r.qkn2, 3, kConvEndError);
    EXPECT_EQ(calls()[0].vcb[23], 2) << "function 7 is abnormal";
    step(r.qkn2, 2, kConvEndNormal);
    EXPECT_EQ(calls()[0].vcb[23], r.type) << r.qkn2 << r.accepted << r.transaction;
  }
}

TEST_F(CommandModule, Qkn2StartsAProgramOnlyFromStateZeroAndAlwaysEndsIt) {
  record(10);
  // From state 1 QRVEAPPC allocates under the program it has; QRVEQKN2 too, no count.
  Step got{0, 0, 1, 2, kAnswer, sizeof kAnswer};
  EXPECT_EQ(step(true, 1, kConvSendReceive, {{}, {}, got}),
            (std::vector<uint16_t>{kAlloc, kSend, kRecv}));
  EXPECT_EQ(block_.state, 2);
  // In state 11 QRVEQKN2 neither starts a program nor allocates.
  EXPECT_EQ(step(true, 11, kConvSendReceive), (std::vector<uint16_t>{}));
  EXPECT_EQ(step(false, 11, kConvSendReceive, {{}, {}, got}),
            (std::vector<uint16_t>{kAlloc, kSend, kRecv}));
}

TEST_F(CommandModule, TheProgramEndsWithItsLastConversation) {
  drain();
  EXPECT_EQ(step(false, 0, kConvSend), (std::vector<uint16_t>{kTpS, kAlloc, kSend}));
  EXPECT_EQ(step(false, 11, kConvSend), (std::vector<uint16_t>{kAlloc, kSend}));
  EXPECT_EQ(step(false, 2, kConvEndNormal), (std::vector<uint16_t>{kDeal}));
  EXPECT_EQ(block_.state, 0);
  EXPECT_EQ(step(false, 2, kConvEndNormal), (std::vector<uint16_t>{kDeal, kTpE}));
  // QRVEQKN2 keeps no count: every end ends the program.
  EXPECT_EQ(step(true, 0, kConvSend), (std::vector<uint16_t>{kTpS, kAlloc, kSend}));
  EXPECT_EQ(step(true, 2, kConvEndNormal), (std::vector<uint16_t>{kDeal, kTpE}));
  EXPECT_EQ(step(true, 2, kConvEndNormal), (std::vector<uint16_t>{kDeal, kTpE}));
}

}  // namespace
}  // namespace qrv
