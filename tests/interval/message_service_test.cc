// The message service in harness tasks: texts from the message file delivered to CSMT (read
// back by a task), the error text of an unknown id, the order of queue write and terminal
// send, a block only built, a failing delivery that leaves the caller's EIB, and the
// operator message command.
#include "api/vosk_commands.h"
#include "global/calls/msgblock.h"
#include "tests/interval/interval_fixture.h"

namespace qrv::queues {
namespace {

// Queue writes and terminal sends go into one list, so their order can be compared. slot10 stays 0
// for a queue write.
struct Call {
  uint16_t fn;
  std::string text;
  uint16_t slot10 = 0;
};
std::vector<Call> g_calls;
ArgListEntry g_real_tstdc = nullptr;
// Records only writes to CSMT, but passes every call on, so the text still reaches the queue. The
// function code is tested first because the name and data arguments are read only for a write.
int32_t recording_tstdc(void** args) {
  vosk_arg0* a0 = static_cast<vosk_arg0*>(args[0]);
  const uint16_t fn = vosk_be16(a0->fn);
  if (fn == 0x0802 && std::memcmp(args[1], "CSMT", 4) == 0) {
    g_calls.push_back({fn, std::string(static_cast<char*>(args[2]), vosk_be16(static_cast<uint8_t*>(args[3])))});
  }
  return g_real_tstdc(args);
}
// Stands in for the terminal send completely: it records the text and argument 10 and answers 0,
// with nothing passed on.
int32_t recording_bmsap(void** args) {
  vosk_arg0* a0 = static_cast<vosk_arg0*>(args[0]);
  g_calls.push_back({vosk_be16(a0->fn),
                     std::string(static_cast<char*>(args[4]), vosk_be16(static_cast<uint8_t*>(args[5]))),
                     vosk_be16(static_cast<uint8_t*>(args[10]))});
  return 0;
}

class Messages : public IntervalTest {
 protected:
  void SetUp() override {
    ::setenv("ZJMSGF", QRV_SOURCE_DIR "/outside/qrv0msg/qrvmsg.txt", 1);
    IntervalTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(loader().load("qrvemesg").ok());
    ASSERT_TRUE(loader().enter("QRVEMESG", &pin_).ok());
    ASSERT_EQ(reinterpret_cast<int32_t (*)(ExecVector*)>(pin_.address())(&h_->vector()), 0);
    g_calls.clear();
  }
  void TearDown() override {
    ::unsetenv("ZJMSGF");
    IntervalTest::TearDown();
  }
  // Builds a message block and calls the service through its slot. The id is two letters and four
  // digits: "KC0001" becomes "KC" and "0001". Switches start blank; '1' at 0x0a asks for the
  // queue, '1' at 0x0b for the terminal, and the queue name takes the four bytes from 0x0c.
  int32_t send(const char* id, std::vector<std::string> inserts, bool queue, bool terminal,
               msg::MsgBlock* out = nullptr) {
    msg::MsgBlock b{};
    std::memcpy(b.letters, id, 2);
    std::memcpy(b.number, id + 2, 4);
    std::memset(b.switches, ' ', sizeof b.switches);
    if (queue) msg::switch_at(b, 0x0a) = '1';
    if (terminal) msg::switch_at(b, 0x0b) = '1';
    std::memcpy(&msg::switch_at(b, 0x0c), "CSMT", 4);
    store_be16(b.insert_count, static_cast<uint16_t>(inserts.size()));
    // The block holds pointers into this call's own strings, so the insert pointers in a block
    // copied to out must not be followed after the return.
    for (size_t i = 0; i < inserts.size(); ++i) b.inserts[i] = inserts[i].data();
    auto f = reinterpret_cast<int32_t (*)(msg::MsgBlock*)>(h_->vector().slots[static_cast<int>(Slot::Msgsr)]);
    const int32_t rc = f(&b);
    if (out != nullptr) *out = b;
    return rc;
  }
  // Call this at most once in a test: a second call would save the recorder as the real entry, and
  // it would then call itself without end.
  void record_slots(bool bms) {
    ExecVector& v = h_->vector();
    g_real_tstdc = slot<Slot::Tstdc>(v);
    set_slot<Slot::Tstdc>(v, recording_tstdc);
    if (bms) set_slot<Slot::Bmsap>(v, recording_bmsap);
  }
  std::string csmt_line() {
    std::string line;
    task([&](vosk::Program& p) { td_read(p, "CSMT", &line); });
    return line;
  }
  CallPin pin_;
};

TEST_F(Messages, AbendTextLandsInCsmtAndIsReadBack) {
  task([&](vosk::Program&) { EXPECT_EQ(send("KC0001", {"TRNA", "ASRA", ""}, true, false), 0); });
  EXPECT_NE(csmt_line().find("Transaction TRNA abend ASRA"), std::string::npos);
}

TEST_F(Messages, UnknownIdGivesTheErrorText) {
  task([&](vosk::Program&) { EXPECT_EQ(send("ZZ9999", {"ONE"}, true, false), 0); });
  // A prefix test: rfind from position 0 gives 0 only if the line begins with this text, which is
  // made of the id and the insert.
  EXPECT_EQ(csmt_line().rfind("ZJZZ9999E ONE", 0), 0u);
}

TEST_F(Messages, QueueWriteFirstThenSendTextToTheWholeScreen) {
  record_slots(true);
  task([&](vosk::Program&) { send("KC0000", {"TXXX"}, true, true); });
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].fn, 0x0802);
  EXPECT_EQ(g_calls[1].fn, 0x1806);
  EXPECT_EQ(g_calls[1].slot10, 0xFFFE);
  EXPECT_EQ(g_calls[0].text, g_calls[1].text);
  EXPECT_NE(g_calls[1].text.find("Transaction TXXX is not defined"), std::string::npos);
}

TEST_F(Messages, NeitherSwitchOnlyBuildsAndLeavesSwitchSix) {
  record_slots(true);
  msg::MsgBlock b{};
  task([&](vosk::Program&) { send("KC0000", {"TXXX"}, false, false, &b); });
  EXPECT_TRUE(g_calls.empty());
  // The block is copied back after the call, so the blank is the one send put there before it.
  EXPECT_EQ(msg::switch_at(b, 6), ' ');
}

TEST_F(Messages, FailingDeliveryLeavesTheCallersEibAndTask) {
  ExecVector& v = h_->vector();
  // A queue entry that fails its write and asks for an abend.
  static ExecVector* vp = &v;
  // A lambda without captures converts to the plain function pointer the slot takes, so it reaches
  // the vector through the static vp.
  set_slot<Slot::Tstdc>(v, [](void**) -> int32_t {
    vosk_set_be32(vp->eib->eibresp, 17);
    vp->abend_status = kAbendSystem;
    std::memcpy(vp->abend_code, "AEIU", 4);
    return 4;
  });
  Result after;
  uint8_t status = 9;
  const int state = task([&](vosk::Program& p) {
    // Leaves a normal response in the EIB before the message is sent. Reading 0 afterwards, not
    // the 17 of the failing queue entry, shows that the caller's EIB was kept.
    vosk_ask_time(p.raw());
    send("KC0001", {"TRNA", "ASRA", ""}, true, false);
    after = result_of(p);
    status = vp->abend_status;
  });
  EXPECT_EQ(state, kTaskEnded);
  EXPECT_EQ(after.resp, 0u);
  EXPECT_EQ(status, kAbendNone);
}

TEST_F(Messages, OperatorMessageIsDelivered) {
  record_slots(false);
  const int state = task([&](vosk::Program& p) {
    const char text[] = "HELLO OPERATOR";
    uint8_t len[4];
    // This command takes a four-byte length, without the terminating null: 14 for this text.
    vosk_set_be32(len, sizeof text - 1);
    p.issue(VOSK_SLOT_BSEAP, 0x6C02, {{1, (void*)text}, {2, len}}, {0x20});
  });
  EXPECT_EQ(state, kTaskEnded);
}

}  // namespace
}  // namespace qrv::queues
