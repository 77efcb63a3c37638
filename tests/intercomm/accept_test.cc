// KJX62SRV of qrvebms in a harness task: a task started by an inbound conversation gets it as
// its principal facility, its first record as terminal input; at the task's end the
// conversation is ended and its session given back. The conversation is a scripted command
// module behind the anchor's command-module pointers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/vosk.hpp"
#include "global/records/terminal_block.h"
#include "platform/loader/loader.h"
#include "global/storage.h"
#include "task/records/task_services.h"
#include "task/testing/harness.h"
#include "terminal/remote/remote_records.h"
#include "tests/intercomm/conversation_fake.h"

namespace qrv {
namespace {

using namespace shiptest;
using Bytes = std::vector<uint8_t>;

// The local terminal of a routing task: each hand-over is recorded (request code and the
// request's bytes); a read is answered with the operator's input.
struct HandOver {
  uint8_t code;
  std::string request;
};
std::vector<HandOver> g_hand_overs;
TerminalBlock* g_terminal = nullptr;
TaskServices* g_services = nullptr;
int32_t terminal_greq(GlobalRequestBlock* rb) {
  TerminalBlock* tb = g_terminal;
  const std::string req = tb->request != nullptr ? std::string(reinterpret_cast<char*>(tb->request), tb->request_length) : "";
  g_hand_overs.push_back({rb->request, req});
  if (rb->request == 5 && !req.empty() && (req[0] == '6' || req[0] == '2')) {
    static const char kInput[] = "'\x00\x05TYPED";  // ENTER, the cursor at row 1 column 6
    auto* in = static_cast<uint8_t*>(g_services->storage_get(sizeof kInput - 1, 0xD3));
    std::memcpy(in, kInput, sizeof kInput - 1);
    tb->request = in;
    tb->request_length = sizeof kInput - 1;
  }
  rb->response = 0;
  return 0;
}

// A record sent to the other region read back as that region takes it: the items applied to
// a terminal block of its own (a terminal request built in memory of the test's).
struct ReadBack {
  struct Heap : remote::Storage {
    std::vector<std::vector<uint8_t>> kept;
    void* get(uint8_t, size_t k) override { return kept.emplace_back(k).data(); }
    void free(void*) override {}
    size_t limit() const override { return 32767; }
  } heap;
  TerminalBlock tb;
  vosk_eib eib{};
  ConversationBlock conversation{};
  remote::ItemContext c;
  ReadBack() {
    tb.clear_image();
    c.tb = &tb;
    c.eib = &eib;
    c.conversation = &conversation;
    c.storage = &heap;
  }
  // The items after the message header of `body`.
  remote::ReadResult read(const uint8_t* body, size_t n) { return remote::read_items(body + 6, n - 6, c); }
  std::string request_data() const {
    return tb.request == nullptr ? "" : std::string(reinterpret_cast<char*>(tb.request) + 3, tb.request_length - 3);
  }
};

int32_t other_module(void*, void* conversation) {
  static_cast<ConversationBlock*>(conversation)->response = 1;
  return 0;
}

class Accept : public ::testing::Test {
 protected:
  void SetUp() override {
    // The region's definitions: user ALICE with keys 1 and 24.
    char tmpl[] = "/tmp/accept_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/rd");
    ::setenv("ZJRDTP", (dir_ + "/rd").c_str(), 1);
    std::ofstream(dir_ + "/users.def") << "[USER ALICE]\nSECURITYKEYS = 1, 24\n";
    const std::string cmd = std::string(QRV_BUILD_DIR) + "/bin/qrvdefs /D" + dir_ + "/users.def >" +
                            dir_ + "/defs.out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    h_ = std::make_unique<TaskHarness>();
    ASSERT_TRUE(h_->ok()) << h_->error();
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name("qrvebms.dll", &rc, &h_->vector()).ok());
    ASSERT_NE(h_->vector().slots[static_cast<int>(Slot::Srv62)], nullptr);
    s().reset(0);
    s().real_tmp = h_->vector().anchor->kj_tmp;
    h_->vector().anchor->kj_tmp = &Scripted::tmp;
    saved_ = {h_->vector().anchor->command_module1, h_->vector().anchor->command_module2,
              h_->vector().anchor->intersystem_buffer};
    h_->vector().anchor->intersystem_buffer = s().buffer.data();
    terminal_.clear_image();
    h_->block().terminal = &terminal_;
    h_->start_task();
    std::memcpy(h_->vector().remote_transaction, "CPMI", 4);
    std::memcpy(h_->vector().partner, "PARTNER1", 8);
  }
  void TearDown() override {
    GlobalRequestAnchor* a = h_->vector().anchor;
    a->kj_tmp = s().real_tmp;
    a->command_module1 = saved_.m1;
    a->command_module2 = saved_.m2;
    a->intersystem_buffer = saved_.buffer;
    terminal_.request = nullptr;
    terminal_.conversation = nullptr;
    h_->block().terminal = nullptr;
    h_.reset();
    ::unsetenv("ZJRDTP");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static Scripted& s() { return Scripted::current(); }
  // A new task: the previous one's storage goes, and with it what the terminal block held.
  void new_task() {
    terminal_.request = nullptr;
    terminal_.request_length = 0;
    terminal_.conversation = nullptr;
    h_->start_task();
  }
  void srv62(uint8_t kind) {
    h_->vector().request_62 = kind;
    std::memset(h_->eib().eibresp, 0, 4);
    reinterpret_cast<int32_t (*)()>(h_->vector().slots[static_cast<int>(Slot::Srv62)])();
  }
  ConversationBlock* accepted() { return terminal_.conversation; }
  // The task ends with `request` accumulated as its output (the conversation may send).
  void end_with_output(const char* request, uint32_t length) {
    accepted()->state = 2;
    Scripted::current().steps.clear();
    if (terminal_.request != nullptr) h_->vector().services->storage_free(terminal_.request);
    auto* out = static_cast<uint8_t*>(h_->vector().services->storage_get(length, 0xD3));
    std::memcpy(out, request, length);
    terminal_.request = out;
    terminal_.request_length = length;
    terminal_.output_accumulated = 1;
    h_->vector().task_end_sync = 1;
    reinterpret_cast<int32_t (*)()>(h_->vector().slots[static_cast<int>(Slot::Bmssy)])();
    h_->vector().task_end_sync = 0;
  }
  std::vector<uint8_t> functions() const {
    std::vector<uint8_t> f;
    for (const auto& st : s().steps) f.push_back(st.function);
    return f;
  }

  std::string dir_;
  std::unique_ptr<TaskHarness> h_;
  TerminalBlock terminal_;
  struct {
    CommandModuleFn m1, m2;
    void* buffer;
  } saved_{};
};

// Kind 1 uses the first command module, kind 3 the second: the conversation is accepted, its
// first record received and made the task's terminal input, terminal state 4, the attach's
// transaction pending.
TEST_F(Accept, AnInboundConversationBecomesThePrincipalFacility) {
  for (uint8_t kind : {1, 3}) {
    SCOPED_TRACE(static_cast<int>(kind));
    new_task();
    s().reset(0);
    const Bytes first = record_of(text("FIRST RECORD"));
    s().replies.push_back(first);
    GlobalRequestAnchor* a = h_->vector().anchor;
    a->command_module1 = kind == 1 ? &Scripted::module : &other_module;
    a->command_module2 = kind == 3 ? &Scripted::module : &other_module;
    std::memcpy(terminal_.image, "OLD!", 4);
    srv62(kind);
    EXPECT_EQ(vosk::resp(h_->eib()), 0u);
    EXPECT_EQ(functions(), (std::vector<uint8_t>{kConvAccept, kConvReceive}));
    ASSERT_NE(accepted(), nullptr);
    EXPECT_EQ(terminal_.state(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(terminal_.image), 4), "S001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(terminal_.image + TerminalBlock::kPendingTransaction), 4), "CPMI");
    ASSERT_EQ(terminal_.request_length, first.size());
    EXPECT_EQ(Bytes(terminal_.request, terminal_.request + first.size()), first);
    EXPECT_EQ(std::memcmp(accepted()->partner_id, "PARTNER1", 8), 0);
    EXPECT_EQ(accepted()->caller_context, &terminal_);
    EXPECT_EQ(std::string(h_->vector().abend_component, 2), "CS");
  }
}

// The attach's user: defined here, the task gets its security keys; not defined, no user and
// no keys (a terminal's default, key 1, applies).
TEST_F(Accept, TheTaskRunsWithTheKeysOfTheAttachsUser) {
  struct Case {
    const char* user;
    const char* kept;
    uint8_t key0, key2;
  };
  for (const Case& c : {Case{"ALICE", "ALICE   ", 0x80, 0x01}, Case{"NOBODY", "\0\0\0\0\0\0\0\0", 0, 0},
                        Case{"", "\0\0\0\0\0\0\0\0", 0, 0}}) {
    SCOPED_TRACE(c.user);
    new_task();
    s().reset(0);
    s().accept_user = c.user;
    s().replies.push_back(record_of(text("IN")));
    h_->vector().anchor->command_module1 = &Scripted::module;
    std::memset(terminal_.image + 0x54, 0xFF, 8);
    srv62(1);
    s().accept_user.clear();
    ASSERT_EQ(vosk::resp(h_->eib()), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(terminal_.image + TerminalBlock::kName), 8),
              std::string(c.kept, 8));
    EXPECT_EQ(terminal_.image[0x54], c.key0);
    EXPECT_EQ(terminal_.image[0x56], c.key2);
  }
}

// A refused accept or first receive: EIBRESP 9999 with reason 1002, the response detail as the
// abend code, nothing left on the terminal block; kind 2 (routing) has no route here.
TEST_F(Accept, RefusalsGiveTheirReasons) {
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    new_task();
    s().reset(0);
    h_->vector().anchor->command_module1 = &Scripted::module;
    if (failing == 0) s().fail_response = 3;
    if (failing == 1) s().replies.clear();  // the receive finds the partner gone: response 0, nothing
    srv62(1);
    if (failing == 0) {
      EXPECT_EQ(vosk::resp(h_->eib()), 9999u);
      EXPECT_EQ(h_->vector().abend_message, 1002);
      EXPECT_EQ(std::string(h_->vector().abend_code, 4), "0000");
      EXPECT_EQ(accepted(), nullptr);
      EXPECT_EQ(s().given_back, 0) << "no session was bound";
    } else {
      EXPECT_EQ(vosk::resp(h_->eib()), 0u) << "an empty first record is still the start";
      EXPECT_EQ(terminal_.request_length, 0u);
    }
  }
  // Routing: no session to the system (results 20, 21, 22, another), no intersystem buffer.
  std::memcpy(h_->vector().routed_system, "RB01", 4);
  for (auto [result, reason] : {std::pair{20, 1014}, std::pair{21, 1015}, std::pair{22, 1016},
                                std::pair{1, 1013}}) {
    s().reset(0);
    s().session_result = result;
    srv62(2);
    EXPECT_EQ(vosk::resp(h_->eib()), 9999u);
    EXPECT_EQ(h_->vector().abend_message, reason);
    EXPECT_EQ(std::string(h_->vector().abend_code, 4), "RB01");
  }
  void* buffer = h_->vector().anchor->intersystem_buffer;
  h_->vector().anchor->intersystem_buffer = nullptr;
  srv62(2);
  h_->vector().anchor->intersystem_buffer = buffer;
  EXPECT_EQ(h_->vector().abend_message, 1011);
}

// At the task's end the conversation is ended (normally when the task may send and commits,
// else after an error) and the session given back; a write of the task goes as a record.
TEST_F(Accept, TheTasksEndEndsTheConversation) {
  auto bmssy = reinterpret_cast<int32_t (*)()>(h_->vector().slots[static_cast<int>(Slot::Bmssy)]);
  struct Case {
    uint8_t state, rollback, function;
  };
  for (const Case& c : {Case{2, 0, kConvEndNormal}, Case{2, 1, kConvEndError}, Case{3, 0, kConvEndError}}) {
    SCOPED_TRACE(static_cast<int>(c.state) * 10 + c.rollback);
    new_task();
    s().reset(0);
    s().replies.push_back(record_of(text("IN")));
    h_->vector().anchor->command_module1 = &Scripted::module;
    srv62(1);
    ASSERT_NE(accepted(), nullptr);
    accepted()->state = c.state;
    s().steps.clear();
    const int given = s().given_back;
    h_->vector().task_end_sync = 1;
    h_->vector().rollback = c.rollback;
    bmssy();
    h_->vector().task_end_sync = 0;
    h_->vector().rollback = 0;
    EXPECT_EQ(functions(), (std::vector<uint8_t>{c.function}));
    EXPECT_EQ(s().given_back, given + 1);
    EXPECT_EQ(terminal_.conversation, nullptr);
  }
  // Output the task left: its orders and data go as one record with the end.
  new_task();
  s().reset(0);
  s().replies.push_back(record_of(text("IN")));
  srv62(1);
  ASSERT_NE(accepted(), nullptr);
  end_with_output("1\x42\0HELLO", 8);
  EXPECT_EQ(functions(), (std::vector<uint8_t>{kConvSend2}));
  ASSERT_FALSE(s().steps.empty());
  EXPECT_EQ(s().steps[0].record, record_of(text("HELLO")));
  EXPECT_EQ(terminal_.request, nullptr);
}

// Routing: the transaction is attached in the partner over a new conversation whose first
// record carries the routed attach; the partner's request for the terminal description is
// answered; its terminal request is written to the local terminal and the terminal's input
// goes back; the loop ends when the partner ends the conversation.
TEST_F(Accept, ARoutedTransactionIsServedOnTheLocalTerminal) {
  new_task();
  s().reset(0);
  terminal_.set_terminal_id("T001");
  terminal_.set_state(2);
  terminal_.set_rows(24);
  terminal_.set_columns(80);
  std::memcpy(h_->vector().routed_system, "RB01", 4);
  std::memcpy(h_->vector().remote_transaction, "RTRN", 4);
  // The partner: first its request for the description, then a write that waits for input.
  uint8_t ask[remote::kAttachHeaderSize];
  remote::build_attach_header(ask, "\0\0\0\0", "        ", "    ");
  s().replies.push_back(record_of(Bytes(ask, ask + sizeof ask) +
                                  Bytes(remote::kAskDescription, remote::kAskDescription + 6)));
  {
    TerminalBlock other;
    other.clear_image();
    ConversationBlock inbound{};
    inbound.conversation_type = 2;
    static uint8_t write[] = {'1', 0xC3, '6', 'H', 'E', 'L', 'L', 'O'};
    other.request = write;
    other.request_length = sizeof write;
    vosk_eib e{};
    remote::ItemContext c;
    c.tb = &other;
    c.eib = &e;
    c.conversation = &inbound;
    c.flags = remote::compose_flags(write, sizeof write, 5);
    std::vector<uint8_t> rec(400);
    remote::RecordWriter w(rec.data(), rec.size());
    w.message_header(remote::kTerminalRequest);
    w.items(remote::kExpectsInputItems, sizeof remote::kExpectsInputItems, c);
    rec.resize(w.finish());
    ASSERT_FALSE(rec.empty());
    s().replies.push_back(rec);
  }
  s().block.session = &s().session;  // what the session request binds the block to
  GlobalRequestAnchor* a = h_->vector().anchor;
  const auto saved_greq = a->kj_greq;
  a->kj_greq = &terminal_greq;
  g_terminal = &terminal_;
  g_services = h_->vector().services;
  g_hand_overs.clear();
  h_->block().state = kRequesterBusy;
  srv62(2);
  a->kj_greq = saved_greq;
  h_->block().state = 0;

  EXPECT_EQ(vosk::resp(h_->eib()), 0u) << h_->vector().abend_message;
  EXPECT_EQ(s().session_keys.at(0), "RB01RTRN");
  EXPECT_EQ(functions(), (std::vector<uint8_t>{kConvSendReceive, kConvSendReceive, kConvSendReceive}));
  ASSERT_EQ(s().steps.size(), 3u);
  // The first record: the routed attach for RTRN from terminal T001.
  size_t n = 0;
  const uint8_t* body = remote::record_body(s().steps[0].record.data(), s().steps[0].record.size(), &n);
  ASSERT_NE(body, nullptr);
  ASSERT_TRUE(remote::is_routed_attach(body, n));
  char tran[4], term[4];
  remote::read_attach_header(body, tran, term);
  EXPECT_EQ(std::string(tran, 4), "RTRN");
  EXPECT_EQ(std::string(term, 4), "T001");
  // The description, 24 rows of 80 columns.
  body = remote::record_body(s().steps[1].record.data(), s().steps[1].record.size(), &n);
  ASSERT_NE(body, nullptr);
  ASSERT_GE(n, 6u + remote::kDescriptionSize);
  EXPECT_EQ(Bytes(body, body + 6), Bytes(remote::kDescription, remote::kDescription + 6));
  remote::TerminalDescription d{};
  ASSERT_TRUE(remote::read_description(body + 6, n - 6, &d));
  EXPECT_EQ(std::string(d.terminal_id, 4), "T001");
  EXPECT_EQ(d.rows, 24);
  EXPECT_EQ(d.columns, 80);
  // The write reached the local terminal, then a read whose input went back.
  ASSERT_EQ(g_hand_overs.size(), 2u);
  EXPECT_EQ(g_hand_overs[0].code, 5);
  EXPECT_EQ(g_hand_overs[0].request.substr(3), "HELLO");
  EXPECT_EQ(g_hand_overs[1].request.substr(0, 1), "6");
  body = remote::record_body(s().steps[2].record.data(), s().steps[2].record.size(), &n);
  ASSERT_NE(body, nullptr);
  ReadBack back;
  ASSERT_EQ(back.read(body, n), remote::ReadResult::kDone);
  ASSERT_TRUE(back.c.request_received);
  EXPECT_EQ(back.request_data(), "TYPED");
  EXPECT_EQ(back.eib.eibaid, '\'') << "the operator's ENTER";
  EXPECT_EQ(s().given_back, 1);
}

// A routed attach: the routing region's terminal becomes the task's principal facility (state
// 5): its description is asked for once and installed as a remote terminal entry, a second
// attach for it on the same session reuses the entry; the task's output at its end is
// shipped back with the no-wait items.
TEST_F(Accept, ARoutedAttachMakesTheRoutingTerminalThePrincipalFacility) {
  TerminalBlock routing;
  routing.clear_image();
  routing.set_terminal_id("R001");
  routing.set_rows(24);
  routing.set_columns(80);
  routing.set_state(2);
  auto first_record = [&] {
    ConversationBlock outbound{};
    vosk_eib e{};
    remote::ItemContext c;
    c.tb = &routing;
    c.eib = &e;
    c.conversation = &outbound;
    std::vector<uint8_t> rec(400);
    remote::RecordWriter w(rec.data(), rec.size());
    w.attach_header("RTRN", "RA01    ", "R001");
    w.message_header(remote::kTerminalRequest);
    w.items(remote::kFirstRecordItems, sizeof remote::kFirstRecordItems, c);
    rec.resize(w.finish());
    return rec;
  };
  uint8_t description[remote::kDescriptionSize];
  remote::build_description(description, routing, "RA01");
  h_->vector().anchor->command_module1 = &Scripted::module;
  // The entry names its session by its place in the region's area.
  auto* session = reinterpret_cast<SessionEntry*>(region_get(h_->region().area(), sizeof(SessionEntry), kTypeSession));
  ASSERT_NE(session, nullptr);
  std::memcpy(session->system, "RA01", 4);
  for (int attach : {1, 2}) {
    SCOPED_TRACE(attach);
    new_task();
    s().reset(0);
    s().bound = session;
    s().replies.push_back(first_record());
    if (attach == 1)
      s().replies.push_back(record_of(Bytes(remote::kDescription, remote::kDescription + 6) +
                                      Bytes(description, description + sizeof description)));
    srv62(1);
    ASSERT_EQ(vosk::resp(h_->eib()), 0u) << h_->vector().abend_message;
    EXPECT_EQ(terminal_.state(), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(terminal_.image), 4), "R001");
    EXPECT_EQ(terminal_.rows(), 24);
    EXPECT_EQ(terminal_.columns(), 80);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(terminal_.image + TerminalBlock::kPendingTransaction), 4), "RTRN");
    ASSERT_NE(terminal_.request, nullptr);
    EXPECT_EQ(terminal_.request_length, 3u);
    if (attach == 1) {
      // The description was asked for: the second step sent the request for it.
      EXPECT_EQ(functions(), (std::vector<uint8_t>{kConvAccept, kConvReceive, kConvSendReceive}));
      size_t n = 0;
      const uint8_t* body = remote::record_body(s().steps[2].record.data(), s().steps[2].record.size(), &n);
      ASSERT_NE(body, nullptr);
      ASSERT_GE(n, 38u);
      EXPECT_TRUE(remote::is_routed_attach(body, n));
      EXPECT_EQ(Bytes(body + 32, body + 38), Bytes(remote::kAskDescription, remote::kAskDescription + 6));
      TmpRequest find{};
      std::memcpy(find.key, "R001", 4);
      find.operation = kOpFind;
      find.function = kTmpTerminals;
      s().real_tmp(&find);
      ASSERT_EQ(find.result, kTmpDone);
      EXPECT_EQ(static_cast<TerminalEntry*>(find.entry)->state, 4);
    } else {
      EXPECT_EQ(functions(), (std::vector<uint8_t>{kConvAccept, kConvReceive})) << "the entry is reused";
    }
  }
  // The task's output goes back at its end with the no-wait items.
  end_with_output("1\xC3\0HELLO", 8);
  ASSERT_EQ(functions(), (std::vector<uint8_t>{kConvSend2}));
  size_t n = 0;
  const uint8_t* body = remote::record_body(s().steps[0].record.data(), s().steps[0].record.size(), &n);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(Bytes(body, body + 6), Bytes(remote::kTerminalRequest, remote::kTerminalRequest + 6));
  ReadBack back;
  ASSERT_EQ(back.read(body, n), remote::ReadResult::kDone);
  EXPECT_TRUE(back.c.flags.write_follows());
  EXPECT_TRUE(back.c.flags.no_wait());
  ASSERT_TRUE(back.c.request_received);
  EXPECT_EQ(back.request_data(), "HELLO");
  EXPECT_EQ(terminal_.conversation, nullptr);
  s().bound = nullptr;
}

}  // namespace
}  // namespace qrv
