// Function shipping between two task processes of one region: a program's file commands for
// system RB01 go through file control and KJXFILEX, its syncpoints through KJXSYNCX; the
// conversation is a socket pair carried by a small command module of the test; at its other
// end a forked task process accepts it with KJX62SRV and runs the mirror QRVXMIRR on the real
// recoverable file. The file is then read locally.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/records/terminal_block.h"
#include "global/storage.h"
#include "tests/intercomm/mirror_fixture.h"
#include "tests/intercomm/conversation_fake.h"

namespace qrv::fc {
namespace {

// --- The conversation over a socket: frames of a 4-byte length and a record; length 0 ends.

int g_fd = -1;

bool write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(g_fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
bool read_all(uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::read(g_fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
bool send_frame(const uint8_t* p, uint32_t n) {
  const uint8_t h[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return write_all(h, 4) && write_all(p, n);
}

int32_t socket_module(void*, void* conversation) {
  auto* b = static_cast<ConversationBlock*>(conversation);
  b->response = 0;
  auto receive = [b] {
    uint8_t h[4];
    if (!read_all(h, 4)) {
      b->response = 0x0F;
      b->state = 0;
      return;
    }
    const uint32_t n = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (n == 0 || n > 65535 || !read_all(b->buffer + 8, n)) {
      b->data_length = 0;
      b->state = 0;
      return;
    }
    b->data_length = n;
    b->state = 2;
  };
  switch (b->function) {
    case kConvAccept:
      b->state = 3;
      b->conversation_type = 2;
      std::memcpy(b->session_id, "S001", 4);
      return 0;
    case kConvSendReceive:
      if (!send_frame(b->buffer + 8, b->data_length)) b->response = 0x0F;
      if (b->response == 0) receive();
      return 0;
    case kConvReceive:
      receive();
      return 0;
    case kConvSend:
      if (!send_frame(b->buffer + 8, b->data_length)) b->response = 0x0F;
      return 0;
    case kConvSend2:
      if (!send_frame(b->buffer + 8, b->data_length)) b->response = 0x0F;
      send_frame(nullptr, 0);
      b->state = 0;
      return 0;
    default:
      send_frame(nullptr, 0);
      b->state = 0;
      return 0;
  }
}

// The initiator's session request: one conversation block of the task, in its storage.
ConversationBlock* g_block = nullptr;
KjTmpFn g_real_tmp = nullptr;
GlobalRequestBlock* g_requester = nullptr;
int32_t session_tmp(TmpRequest* r) {
  if (r->function != kTmpSessions) return g_real_tmp(r);
  if (r->operation == kOpGiveBack) {
    g_block = nullptr;
    r->result = kTmpDone;
    return 0;
  }
  if (g_block == nullptr) {
    const uint32_t n = sizeof(ConversationBlock) - sizeof(ElementHeader);
    void* data = task_get(g_requester, n, kTypeConversation);
    std::memset(data, 0, n);
    g_block = reinterpret_cast<ConversationBlock*>(task_header(data));
    g_block->module = &socket_module;
  }
  r->result = kTmpDone;
  r->extension = g_block;
  return 0;
}

// The mirror's task start: the conversation accepted before the terminal side's start, as the
// task-process main program calls KJX62SRV for an attach.
NoArgEntry g_bmsti = nullptr;
NoArgEntry g_srv62 = nullptr;
int32_t accept_then_start() {
  g_srv62();
  return g_bmsti();
}

class TwoTasks : public MirrorRegion {
 protected:
  void SetUp() override {
    MirrorRegion::SetUp();
    if (HasFatalFailure()) return;
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name("qrvexfpf.dll", &rc, &h_->vector()).ok());
    ASSERT_TRUE(call_by_name("qrvebms.dll", &rc, &h_->vector()).ok());
  }
};

TEST_F(TwoTasks, ShippedFileCommandsAndSyncpointsReachTheOtherTask) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close_files();
  pid_t mirror = fork_child([&] {
    ::close(pair[0]);
    g_fd = pair[1];
    if (!h_->become_task_process()) return 90;
    ExecVector& v = h_->vector();
    TerminalBlock terminal;
    terminal.clear_image();
    h_->block().terminal = &terminal;
    v.anchor->command_module1 = &socket_module;
    static std::vector<uint8_t> buffer(8 + 65540, 0);
    buffer[1] = 0x01, buffer[2] = 0x00, buffer[3] = 0x0C;
    v.anchor->intersystem_buffer = buffer.data();
    std::memcpy(v.remote_transaction, "CPMI", 4);
    v.request_62 = 1;
    g_srv62 = reinterpret_cast<NoArgEntry>(v.slots[static_cast<int>(Slot::Srv62)]);
    g_bmsti = reinterpret_cast<NoArgEntry>(v.slots[static_cast<int>(Slot::Bmsti)]);
    v.slots[static_cast<int>(Slot::Bmsti)] = reinterpret_cast<vosk_proc>(&accept_then_start);
    h_->block().task_number = 77;
    const int state = h_->run("QRVXMIRR");
    if (vosk::resp(h_->eib()) != 0 && state != kTaskEnded) return 93;
    return state == kTaskEnded ? 0 : 92;
  });
  ::close(pair[1]);
  g_fd = pair[0];
  g_real_tmp = h_->vector().anchor->kj_tmp;
  g_requester = &h_->block();
  h_->vector().anchor->kj_tmp = &session_tmp;
  static std::vector<uint8_t> buffer(8 + 65540, 0);
  buffer[1] = 0x01, buffer[2] = 0x00, buffer[3] = 0x0C;
  void* saved_buffer = h_->vector().anchor->intersystem_buffer;
  h_->vector().anchor->intersystem_buffer = buffer.data();

  char sysid[4] = {'R', 'B', '0', '1'};
  Result w1, r1, missing, sync, w2, roll;
  std::string got, none;
  task([&](vosk::Program& p) {
    std::string n = name8("RECFILE"), rec = record(50), rid = key(50), nid = key(51);
    uint8_t len[2] = {0, static_cast<uint8_t>(rec.size())};
    uint8_t kl[2] = {0, 16};  // a command naming a system gives the key's length
    w1 = cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}, {5, kl}, {7, sysid}});
    got.assign(100, '\0');
    uint8_t rlen[2] = {0, 100};
    r1 = cmd(p, kRead, {{1, n.data()}, {2, got.data()}, {3, rlen}, {4, rid.data()}, {5, kl}, {7, sysid}});
    got.resize(vosk_be16(rlen));
    none.assign(100, '\0');
    uint8_t mlen[2] = {0, 100};
    missing = cmd(p, kRead, {{1, n.data()}, {2, none.data()}, {3, mlen}, {4, nid.data()}, {5, kl}, {7, sysid}});
    p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20});
    sync = result_of(p.eib());
    const std::string rec2 = record(51);
    w2 = cmd(p, kWrite, {{1, n.data()}, {2, const_cast<char*>(rec2.data())}, {3, len}, {4, nid.data()}, {5, kl}, {7, sysid}});
    p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20, 0, 0, 0x80});  // rollback
    roll = result_of(p.eib());
  });
  h_->vector().anchor->kj_tmp = g_real_tmp;
  h_->vector().anchor->intersystem_buffer = saved_buffer;
  EXPECT_EQ(h_->vector().sync_failure, 0);
  ::close(pair[0]);  // the initiator goes: the mirror's next receive sees the end
  EXPECT_EQ(qrv::wait_child(mirror, 20000), 0);

  EXPECT_EQ(w1.resp, 0u);
  EXPECT_EQ(r1.resp, 0u);
  EXPECT_EQ(got, record(50));
  EXPECT_EQ(missing.resp, 13u) << "NOTFND as a local read gives it";
  EXPECT_EQ(missing.rcode[0], 0x81);
  EXPECT_EQ(sync.resp, 0u);
  EXPECT_EQ(w2.resp, 0u);
  EXPECT_EQ(roll.resp, 0u);

  Result kept, gone;
  std::string a, b;
  task([&](vosk::Program& p) {
    kept = read(p, "RECFILE", key(50), &a);
    gone = read(p, "RECFILE", key(51), &b);
  });
  EXPECT_EQ(kept.resp, 0u) << "committed by the shipped syncpoint";
  EXPECT_EQ(a, record(50));
  EXPECT_EQ(gone.resp, 13u) << "rolled back by the shipped rollback";
}

}  // namespace
}  // namespace qrv::fc
