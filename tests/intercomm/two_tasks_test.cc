// Function shipping between two task processes: a program's file commands for system RB01 go
// through file control and KJXFILEX, its syncpoints through KJXSYNCX; at the other end a task
// accepts the conversation with KJX62SRV and runs the mirror QRVXMIRR on the real recoverable
// file, which is then read locally.
//   - Over a socket pair carried by a small command module of the test (one installation).
//   - Over APPC between two installations: QRVEAPPC and the APPC layer (TCP inside TLS 1.3) in
//     installation A's task; installation B's attach manager qrvappcd, which starts the relay;
//     B's task accepts through QRVEAPPC (RECEIVE_ALLOCATE). Both tasks run on the test's region.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "global/records/conversation_block.h"
#include "global/records/terminal_block.h"
#include "global/storage.h"
#include "platform/rfh/units.h"
#include "tests/appc/free_port.h"
#include "tests/intercomm/appc_files.h"
#include "tests/intercomm/mirror_fixture.h"
#include "tests/region/installation.h"

namespace qrv::fc {
namespace {

namespace fs = std::filesystem;
using testing_region::eventually;
using testing_region::file_text;
using testing_region::Installation;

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

// --- The initiator's side ---------------------------------------------------------------------

// Its session request: one conversation block of the task, in its storage, driven by
// g_module (on g_connection when one is given). A registration of an accepted conversation
// (table 11) is taken as done: the session tables are the region's own business.
ConversationModuleFn g_module = nullptr;
ConnectionEntry* g_connection = nullptr;
ConversationBlock* g_block = nullptr;
KjTmpFn g_real_tmp = nullptr;
GlobalRequestBlock* g_requester = nullptr;
int32_t session_tmp(TmpRequest* r) {
  if (r->function == kTmpConnectionAliases && r->operation == kOpSpecial) {
    r->result = kTmpDone;
    return 0;
  }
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
    g_block->module = g_module;
    g_block->connection = g_connection;
  }
  r->result = kTmpDone;
  r->extension = g_block;
  return 0;
}

std::vector<uint8_t>& fresh_buffer() {
  static std::vector<uint8_t> buffer(8 + 65540, 0);
  buffer[1] = 0x01, buffer[2] = 0x00, buffer[3] = 0x0C;
  return buffer;
}

// What the initiator's program did: record n written and read back, record n+1 not found,
// the syncpoint, record n+1 written (then rolled back when `rollback`).
struct Shipped {
  Result write, read, missing, sync, second, roll;
  std::string got;
};
// --- The mirror's side: its task start accepts the conversation before the terminal side's
// start, as the task-process main program calls KJX62SRV for an attach.

NoArgEntry g_bmsti = nullptr, g_srv62 = nullptr;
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
  static Shipped ship_work(vosk::Program& p, int n, bool rollback) {
    Shipped s;
    char sysid[4] = {'R', 'B', '0', '1'};
    std::string name = name8("RECFILE"), rec = record(n), rid = key(n), nid = key(n + 1);
    uint8_t len[2] = {0, static_cast<uint8_t>(rec.size())};
    uint8_t kl[2] = {0, 16};  // a command naming a system gives the key's length
    s.write = remote_write(p, n);
    s.got.assign(100, '\0');
    uint8_t rlen[2] = {0, 100};
    s.read = cmd(p, kRead, {{1, name.data()}, {2, s.got.data()}, {3, rlen}, {4, rid.data()}, {5, kl}, {7, sysid}});
    s.got.resize(vosk_be16(rlen));
    std::string none(100, '\0');
    uint8_t mlen[2] = {0, 100};
    s.missing = cmd(p, kRead, {{1, name.data()}, {2, none.data()}, {3, mlen}, {4, nid.data()}, {5, kl}, {7, sysid}});
    p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20});
    s.sync = result_of(p.eib());
    std::string rec2 = record(n + 1);
    s.second = cmd(p, kWrite, {{1, name.data()}, {2, rec2.data()}, {3, len}, {4, nid.data()}, {5, kl}, {7, sysid}});
    if (rollback) {
      p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20, 0, 0, 0x80});
      s.roll = result_of(p.eib());
    }
    return s;
  }
  // 0 when it all went as it should, else the step that did not.
  static int shipped_code(const Shipped& s, int n) {
    if (s.write.resp != 0) return 1;
    if (s.read.resp != 0 || s.got != record(n)) return 2;
    if (s.missing.resp != 13 || s.missing.rcode[0] != 0x81) return 3;  // NOTFND as a local read
    if (s.sync.resp != 0) return 4;
    if (s.second.resp != 0) return 5;
    return s.roll.resp != 0 ? 6 : 0;
  }
  // Runs the mirror as a task that accepts its conversation through `module`; the task's
  // state, and KJX62SRV's EIBRESP in *accepted.
  int run_mirror(ConversationModuleFn module, uint32_t* accepted) {
    ExecVector& v = h_->vector();
    GlobalRequestAnchor* a = v.anchor;
    TerminalBlock terminal;
    terminal.clear_image();
    h_->block().terminal = &terminal;
    const CommandModuleFn saved_module = a->command_module1;
    void* const saved_buffer = a->intersystem_buffer;
    const KjTmpFn saved_tmp = a->kj_tmp;
    a->command_module1 = module;
    g_real_tmp = saved_tmp;
    a->kj_tmp = &session_tmp;
    a->intersystem_buffer = fresh_buffer().data();
    std::memcpy(v.remote_transaction, "CPMI", 4);
    v.request_62 = 1;
    g_srv62 = reinterpret_cast<NoArgEntry>(v.slots[static_cast<int>(Slot::Srv62)]);
    g_bmsti = reinterpret_cast<NoArgEntry>(v.slots[static_cast<int>(Slot::Bmsti)]);
    v.slots[static_cast<int>(Slot::Bmsti)] = reinterpret_cast<vosk_proc>(&accept_then_start);
    h_->block().task_number = ++task_number_;
    const int state = h_->run("QRVXMIRR");
    *accepted = vosk::resp(h_->eib());
    v.slots[static_cast<int>(Slot::Bmsti)] = reinterpret_cast<vosk_proc>(g_bmsti);
    a->command_module1 = saved_module;
    a->intersystem_buffer = saved_buffer;
    a->kj_tmp = saved_tmp;
    h_->block().terminal = nullptr;
    return state;
  }
  // Record n written to RECFILE of system RB01.
  static Result remote_write(vosk::Program& p, int n) {
    char sysid[4] = {'R', 'B', '0', '1'};
    std::string name = name8("RECFILE"), rec = record(n), rid = key(n);
    uint8_t len[2] = {0, static_cast<uint8_t>(rec.size())};
    uint8_t kl[2] = {0, 16};
    return cmd(p, kWrite, {{1, name.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}, {5, kl}, {7, sysid}});
  }
  // Runs the initiator's program in this task with `module`.
  Shipped initiate(ConversationModuleFn module, int n, bool rollback) {
    Shipped s;
    initiate_with(module, [&](vosk::Program& p) { s = ship_work(p, n, rollback); });
    return s;
  }
  void initiate_with(ConversationModuleFn module, std::function<void(vosk::Program&)> body) {
    g_module = module;
    g_block = nullptr;
    g_real_tmp = h_->vector().anchor->kj_tmp;
    g_requester = &h_->block();
    h_->vector().anchor->kj_tmp = &session_tmp;
    void* saved_buffer = h_->vector().anchor->intersystem_buffer;
    h_->vector().anchor->intersystem_buffer = fresh_buffer().data();
    task(std::move(body));
    h_->vector().anchor->kj_tmp = g_real_tmp;
    h_->vector().anchor->intersystem_buffer = saved_buffer;
  }
  // Record n is in the file (committed), record n+1 is not (backed out).
  void expect_only_committed(int n) {
    Result kept, gone;
    std::string a, b;
    task([&](vosk::Program& p) {
      kept = read(p, "RECFILE", key(n), &a);
      gone = read(p, "RECFILE", key(n + 1), &b);
    });
    EXPECT_EQ(kept.resp, 0u) << "committed by the shipped syncpoint";
    EXPECT_EQ(a, record(n));
    EXPECT_EQ(gone.resp, 13u) << "backed out";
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
    uint32_t accepted = 0;
    const int state = run_mirror(&socket_module, &accepted);
    if (accepted != 0) return 93;
    return state == kTaskEnded ? 0 : 92;
  });
  ::close(pair[1]);
  g_fd = pair[0];
  const Shipped s = initiate(&socket_module, 50, true);
  EXPECT_EQ(shipped_code(s, 50), 0);
  EXPECT_EQ(h_->vector().sync_failure, 0);
  ::close(pair[0]);  // the initiator goes: the mirror's next receive sees the end
  EXPECT_EQ(qrv::wait_child(mirror, 20000), 0);
  expect_only_committed(50);
}

using shiptest::kKeyA;
using shiptest::write_private;

ConversationModuleFn g_appc = nullptr;
ConnectionEntry g_to_b{};

class Installations : public TwoTasks {
 protected:
  void SetUp() override {
    TwoTasks::SetUp();
    if (HasFatalFailure()) return;
    void* p = nullptr;
    ASSERT_TRUE(loader().load("qrv0utl1").ok());  // __APPC_C, which QRVEAPPC resolves by name
    ASSERT_TRUE(loader().load("qrveappc").ok());
    ASSERT_TRUE(loader().resolve("QRVEAPPC", &p).ok());
    g_appc = reinterpret_cast<ConversationModuleFn>(p);
    // B: its configuration, the region's key published, qrvappcd listening.
    // The installation changes this process's environment and configuration record: its
    // configuration is made in a child, and the file fixture's environment comes back.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"ZJDIR", "ZJLIBP", "ZJREGN", "ZJMODP", "ZJMSGF", "ZJSIGNON", "ZJRDTP",
                             "ZJSYSFP", "ZJRDIR", "ZJRFDIR"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value != nullptr ? std::string(value) + '\1' : "");
    }
    b_ = std::make_unique<Installation>();
    const uint32_t key = h_->region().key();
    ASSERT_EQ(qrv::wait_child(fork_child([&] { return b_->create_config() && b_->put_key(key) ? 0 : 1; }), 20000), 0);
    for (const auto& [name, value] : saved) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.substr(0, value.size() - 1).c_str(), 1);
      }
    }
    h_->region().area()->region_state = kStateRunning;
    port_ = testing_region::free_port();
    std::ofstream(b_->zjdir() + "/files/sys/appc.cfg")
        << "LOCALLU = RB01LU\nLISTEN = 127.0.0.1:" << port_
        << "\nTP.CPMI = R1\nUNCLAIMED = 20\nALLOCWAIT = 20\n";
    write_private(b_->zjdir() + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
    a_dir_ = b_->zjdir() + ".A";
    fs::create_directories(a_dir_ + "/files/sys");
    std::ofstream(a_dir_ + "/files/sys/appc.cfg")
        << "LOCALLU = RA01LU\nPARTNER.RB01LU = 127.0.0.1:" << port_ << "\n";
    write_private(a_dir_ + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
    // This process stays in the file fixture's directory (the handler's registry of
    // recoverable units lives there); B's local socket and configuration are reached through
    // its run/ and its appc.cfg there.
    fs::create_directories(b_->zjdir() + "/run");
    fs::create_directory_symlink(b_->zjdir() + "/run", area_.path() + "/run");
    fs::create_directories(area_.path() + "/files/sys");
    fs::copy_file(b_->zjdir() + "/files/sys/appc.cfg", area_.path() + "/files/sys/appc.cfg");
    write_private(area_.path() + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
    log_ = b_->zjdir() + "/manager.log";
    manager_ = fork();
    if (manager_ == 0) {
      ::setenv("ZJDIR", b_->zjdir().c_str(), 1);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string bin = std::string(QRV_BUILD_DIR) + "/bin/qrvappcd";
      ::execl(bin.c_str(), "qrvappcd", nullptr);
      _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(b_->zjdir() + "/run/appc.sock"); })) << file_text(log_);
  }
  void TearDown() override {
    if (manager_ > 0) {
      ::kill(manager_, SIGTERM);
      ::waitpid(manager_, nullptr, 0);
    }
    if (b_ != nullptr) b_->end_processes();
    std::error_code ec;
    fs::remove_all(a_dir_, ec);
    b_.reset();
    TwoTasks::TearDown();
  }

  std::unique_ptr<Installation> b_;
  std::string a_dir_, log_;
  uint16_t port_ = 0;
  pid_t manager_ = -1;
};

TEST_F(Installations, FileCommandsAndASyncpointShippedOverAppcReachTheMirror) {
  close_files();
  // A: the initiator, in a task process of its own with A's installation.
  pid_t a = fork_child([&] {
    ::setenv("ZJDIR", a_dir_.c_str(), 1);
    if (!h_->become_task_process()) return 90;
    std::memcpy(g_to_b.base.alias, "RB01LU  ", 8);
    std::memcpy(g_to_b.lu_alias, "RA01LU  ", 8);
    std::memset(g_to_b.protocol, ' ', 8);
    g_connection = &g_to_b;
    // The record written after the commit is backed out when the conversation goes.
    return shipped_code(initiate(g_appc, 60, false), 60);
  });
  // B: the mirror's task.
  uint32_t accepted = 0;
  const int state = run_mirror(g_appc, &accepted);
  EXPECT_EQ(qrv::wait_child(a, 30000), 0) << file_text(log_);
  EXPECT_EQ(state, kTaskEnded);
  EXPECT_EQ(accepted, 0u) << "reason " << h_->vector().abend_message;
  expect_only_committed(60);
}

// One unit of work over two regions' recoverable files: LOCFILE written here, RECFILE through
// the mirror of the other installation.
class SharedUnit : public Installations {
 protected:
  std::vector<fc::testing::FileRecordSpec> more_definitions() const override {
    return {{"RECFILE", "", "", file_fields(0, 100, 24, 1, 16, 1)},
            {"LOCFILE", "", "", file_fields(0, 100, 24, 1, 16, 1)}};
  }
  void SetUp() override {
    Installations::SetUp();
    if (HasFatalFailure()) return;
    create_recoverable_file("LOCFILE");
  }
  // The initiator in a task process of installation A: `body`'s code, 90 when it could not
  // become a task process.
  pid_t initiator(std::function<int(vosk::Program&)> body) {
    return fork_child([this, body] {
      ::setenv("ZJDIR", a_dir_.c_str(), 1);
      if (!h_->become_task_process()) return 90;
      std::memcpy(g_to_b.base.id, "RB01", 4);
      std::memcpy(g_to_b.base.alias, "RB01LU  ", 8);
      std::memcpy(g_to_b.lu_alias, "RA01LU  ", 8);
      std::memset(g_to_b.protocol, ' ', 8);
      g_connection = &g_to_b;
      int code = 0;
      initiate_with(g_appc, [&](vosk::Program& p) { code = body(p); });
      return code;
    });
  }
  // Whether record n is in each file: "LR" both, "L-" the local one only, "--" neither.
  std::string where(int n) {
    std::string out;
    task([&](vosk::Program& p) {
      std::string got;
      out += read(p, "LOCFILE", key(n), &got).resp == 0 ? "L" : "-";
      out += read(p, "RECFILE", key(n), &got).resp == 0 ? "R" : "-";
    });
    return out;
  }
  // Nothing prepared or in doubt is left in the registry.
  void expect_no_unit_left() {
    rfh::UnitRequest r;
    rfh::InDoubtUnit units[4];
    r.list = units;
    r.capacity = 4;
    rfh::unit(rfh::kUnitList, &r);
    EXPECT_EQ(std::string(r.status, 2), "00");
    EXPECT_EQ(r.count, 0u) << "in doubt";
    EXPECT_EQ(r.prepared, 0u) << "prepared";
  }
};

TEST_F(SharedUnit, ACommitReachesBothRegionsFilesAndARollbackNeither) {
  close_files();
  pid_t a = initiator([](vosk::Program& p) {
    if (write(p, "LOCFILE", record(70)).resp != 0 || remote_write(p, 70).resp != 0) return 1;
    if (syncpoint(p).resp != 0) return 2;
    if (write(p, "LOCFILE", record(71)).resp != 0 || remote_write(p, 71).resp != 0) return 3;
    p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20, 0, 0, 0x80});
    return result_of(p.eib()).resp != 0 ? 4 : 0;
  });
  uint32_t accepted = 0;
  const int state = run_mirror(g_appc, &accepted);
  EXPECT_EQ(qrv::wait_child(a, 30000), 0) << file_text(log_);
  EXPECT_EQ(state, kTaskEnded);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(where(70), "LR") << "committed in both regions";
  EXPECT_EQ(where(71), "--") << "rolled back in both regions";
  expect_no_unit_left();
}

}  // namespace
}  // namespace qrv::fc
