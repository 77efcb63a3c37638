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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "global/records/conversation_block.h"
#include "global/records/terminal_block.h"
#include "global/storage.h"
#include "platform/rfh/units.h"
#include "tests/appc/free_port.h"
#include "tests/intercomm/appc_files.h"
#include "tests/intercomm/mirror_fixture.h"
#include "tests/intercomm/units_left.h"
#include "tests/region/daemon_region.h"
#include "tests/region/installation.h"

namespace qrv::fc {
namespace {

namespace fs = std::filesystem;
using testing_region::eventually;
using testing_region::file_text;
using testing_region::Installation;
using testing_region::count_of;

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

ConnectionEntry* g_partner = nullptr;  // the connection an accepted conversation comes on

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
      if (g_partner != nullptr) b->connection = g_partner;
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
// With g_connections, the connection whose id the request's key names, a block of its own
// each (a new one once the last has ended).
std::vector<ConnectionEntry*> g_connections;
std::vector<std::pair<ConnectionEntry*, ConversationBlock*>> g_blocks;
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
  if (!g_connections.empty()) {
    ConnectionEntry* c = nullptr;
    for (ConnectionEntry* e : g_connections)
      if (std::memcmp(e->base.id, r->key, 4) == 0) c = e;
    if (c == nullptr) {
      r->result = kTmpNotFound;
      return 0;
    }
    ConversationBlock* b = nullptr;
    for (auto& [e, kept] : g_blocks)
      if (e == c && kept->state != 0) b = kept;
    if (b == nullptr) {
      const uint32_t n = sizeof(ConversationBlock) - sizeof(ElementHeader);
      void* data = task_get(g_requester, n, kTypeConversation);
      std::memset(data, 0, n);
      b = reinterpret_cast<ConversationBlock*>(task_header(data));
      b->module = g_module;
      b->connection = c;
      g_blocks.emplace_back(c, b);
    }
    r->result = kTmpDone;
    r->extension = b;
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
  // Record n written to RECFILE of system `system` (RB01 unless given).
  static Result remote_write(vosk::Program& p, int n, const char* system = "RB01") {
    char sysid[4];
    std::memcpy(sysid, system, 4);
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
  // Runs `program` (the test's program FCPROG running `body`) as a task whose sessions are
  // conversations by `module`; with `task_end`, its end's syncpoint follows as a task
  // process takes it.
  int initiate_with(ConversationModuleFn module, std::function<void(vosk::Program&)> body,
                    const char* program = "FCPROG", bool task_end = false) {
    g_module = module;
    g_block = nullptr;
    g_blocks.clear();
    g_real_tmp = h_->vector().anchor->kj_tmp;
    g_requester = &h_->block();
    h_->vector().anchor->kj_tmp = &session_tmp;
    void* saved_buffer = h_->vector().anchor->intersystem_buffer;
    h_->vector().anchor->intersystem_buffer = fresh_buffer().data();
    const int state = task(std::move(body), program);
    if (task_end && state == kTaskEnded) {
      h_->vector().task_end_sync = 1;
      slot<Slot::Syncp>(h_->vector())(nullptr);
    }
    h_->vector().anchor->kj_tmp = g_real_tmp;
    h_->vector().anchor->intersystem_buffer = saved_buffer;
    return state;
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

ConnectionEntry g_to_c{};

// A connection `id` to LU `id`+"LU", from RA01LU.
void connection_to(ConnectionEntry* c, const char* id) {
  std::memcpy(c->base.id, id, 4);
  std::memcpy(c->base.alias, (std::string(id) + "LU  ").data(), 8);
  std::memcpy(c->lu_alias, "RA01LU  ", 8);
  std::memset(c->protocol, ' ', 8);
}

// The initiator's sessions: on the connection RB01 to LU RB01LU, from RA01LU.
void sessions_to_b() {
  connection_to(&g_to_b, "RB01");
  g_connection = &g_to_b;
}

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
    {
      testing_region::SavedEnvironment keep;
      b_ = std::make_unique<Installation>();
      const uint32_t key = h_->region().key();
      ASSERT_EQ(qrv::wait_child(fork_child([&] { return b_->create_config() && b_->put_key(key) ? 0 : 1; }), 20000), 0);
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
      sessions_to_b();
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


// One unit of work over two regions, each with its own registry: RA is this test's region
// (RECFILE, recoverable, written by a forked task process of it), RB a region run by its
// console daemon (its own installation, registry and RECFILE), serving RA's shipped requests
// through qrvappcd, qrvgatch and QRVXMIRR, with the system's group QRVSYS. A process is
// killed at a point a test hook names; RB is started again and RA's in-doubt resolver CVRS
// runs until nothing is in doubt.
class ServedUnit : public TwoTasks {
 protected:
  void SetUp() override {
    // RA's installation directory: its registry and APPC files.
    ::setenv("ZJDIR", area_.path().c_str(), 1);
    TwoTasks::SetUp();
    if (HasFatalFailure()) return;
    void* p = nullptr;
    ASSERT_TRUE(loader().load("qrv0utl1").ok());
    ASSERT_TRUE(loader().load("qrveappc").ok());
    ASSERT_TRUE(loader().resolve("QRVEAPPC", &p).ok());
    g_appc = reinterpret_cast<ConversationModuleFn>(p);
    h_->define_program("QRVXCVRS");
    h_->region().area()->region_state = kStateRunning;
    b_ = partner("RB01LU");
    ASSERT_NE(b_, nullptr);
    write_a_configuration();
    close_files();
  }
  void TearDown() override {
    for (Installation* inst : {b_.get(), c_.get()}) {
      if (inst == nullptr) continue;
      (void)in_region(*inst, [&] {
        (void)testing_region::run_program("qrvzjp", {"/i"});
        inst->end_processes();
        return std::string();
      });
    }
    b_.reset();
    c_.reset();
    TwoTasks::TearDown();
  }

  // A partner region's installation, LU `lu`, serving CPMI for RA01LU on a port of its own;
  // its RECFILE made (empty). Null when something failed.
  std::unique_ptr<Installation> partner(const std::string& lu) {
    // The installation sets its environment; this process keeps RA's.
    std::unique_ptr<Installation> inst;
    {
      testing_region::SavedEnvironment keep;
      inst = std::make_unique<Installation>();
    }
    const uint16_t port = testing_region::free_port();
    ports_.emplace_back(lu, port);
    std::ofstream(inst->zjdir() + "/files/sys/appc.cfg")
        << "LOCALLU = " << lu << "\nLISTEN = 127.0.0.1:" << port << "\nTP.CPMI = R1\n";
    write_private(inst->zjdir() + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
    for (const char* prog : {"qrvappcd", "qrvgatch"})
      fs::copy_file(std::string(QRV_BUILD_DIR) + "/bin/" + prog, inst->zjdir() + "/bin/" + prog);
    const std::string data = inst->zjdir() + "/recfile.dat";  // recoverable (rfhcreate's default)
    const std::string made = in_region(*inst, [&] {
      testing_region::RunResult r = testing_region::run_program("rfhcreate", {data, "-oKEYED", "-n24", "-x100", "-k0,16"});
      return r.exit_code == 0 ? std::string() : r.output;
    });
    EXPECT_EQ(made, "");
    return made.empty() ? std::move(inst) : nullptr;
  }
  // The definitions of a partner region: the connection to RA, its RECFILE.
  static std::string definitions_of(const Installation& inst) {
    return "[GROUP G1]\n[CONNECTION RA01 G1]\nNETNAME = RA\nLINK = APPC\nCONNECTION = RA01LU\n"
           "ALIAS = RA01LU\nSESSIONS = 2\n[FILE RECFILE G1]\nDSNAME = " + inst.zjdir() + "/recfile.dat" +
           "\nORGANISATION = KSDS\nFORMAT = VARIABLE\nRECORDSIZE = 100\nMINSIZE = 24\nKEYLENGTH = 16\n"
           "KEYPOSITION = 1\n";
  }
  // RA's APPC configuration, in its own directory: every partner made so far.
  void write_a_configuration() {
    fs::create_directories(area_.path() + "/files/sys");
    std::ofstream out(area_.path() + "/files/sys/appc.cfg");
    out << "LOCALLU = RA01LU\nUNCLAIMED = 20\nALLOCWAIT = 20\n";
    for (const auto& [lu, port] : ports_) out << "PARTNER." << lu << " = 127.0.0.1:" << port << "\n";
    write_private(area_.path() + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
  }

  // Runs `step` in a child with the environment of `inst`: what it returns ("" for success).
  static std::string in_region(const Installation& inst, const std::function<std::string()>& step) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      inst.use_environment();
      const std::string out = step();
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "step in the region failed";
  }
  // The region of `inst` started (the first time: its definitions loaded, with QRVSYS), its
  // processes inheriting `hook` ("NAME=POINT" of a test point, or ""); "" once it serves.
  std::string start(Installation& inst, const std::string& hook = "") {
    const bool first = started_.insert(&inst).second;
    return in_region(inst, [&] {
      for (const char* name : {"ZJRFH_KILL_AT", "ZJRFH_STOP_AT"}) ::unsetenv(name);
      if (!hook.empty()) ::putenv(::strdup(hook.c_str()));
      // A killed attach manager leaves its local socket: the new one's is waited for.
      std::error_code ec;
      fs::remove(inst.zjdir() + "/run/appc.sock", ec);
      std::string out = first ? testing_region::start_daemon_region(inst, definitions_of(inst), "fcmods", 2, true)
                              : testing_region::restart_daemon_region(inst, 2);
      // The attach manager listens once its local socket is there.
      if (out.empty() && !eventually([&] { return fs::exists(inst.zjdir() + "/run/appc.sock"); }))
        out = "no attach manager";
      return out;
    });
  }
  // The processes of `inst` ended at once (its region and daemon lost).
  static std::string lose(Installation& inst) {
    return in_region(inst, [&] {
      inst.end_processes();
      return std::string();
    });
  }
  std::string start_b(const std::string& hook = "") { return start(*b_, hook); }
  // RB lost, then started without hooks.
  std::string restart_b() {
    const std::string out = lose(*b_);
    return out.empty() ? start_b() : out;
  }
  // A process of RB's installation stopped by a test point, or 0.
  pid_t stopped_in_b() { return testing_region::first_stopped(b_->running("qrvevosk")); }

  // A forked task process of RA running `body` (or `program`) with its sessions to RB; its
  // exit code (128 + the signal when killed).
  int in_a(std::function<int(vosk::Program&)> body, const char* program = "FCPROG",
           const char* hook = nullptr) {
    return qrv::wait_child(fork_child([this, body, program, hook] {
                             if (hook != nullptr) ::putenv(::strdup(hook));
                             if (!h_->become_task_process()) return 90;
                             sessions_to_b();
                             connection_to(&g_to_c, "RC01");
                             g_connections = {&g_to_b, &g_to_c};
                             int code = 0;
                             const int state = initiate_with(
                                 g_appc, [&](vosk::Program& p) { code = body(p); }, program, true);
                             return state == kTaskEnded ? code : 80 + state;
                           }),
                           60000);
  }
  // Record n in RA's RECFILE and in that of each partner system in `systems`: "L" for RA,
  // the system's second letter for a partner, when there; "-" when not; "?" when its key
  // cannot be taken for update (locked). Every record is given back by a rollback.
  std::string where(int n, const std::vector<std::string>& systems = {"RB01"}) {
    std::vector<int> found;
    const int code = in_a([&](vosk::Program& p) {
      const std::string rid = key(n);
      std::string rec = record(n), got(100, '\0');
      uint8_t len[2] = {0, 100}, kl[2] = {0, 16}, wlen[2] = {0, static_cast<uint8_t>(rec.size())};
      std::string name = name8("RECFILE");
      int code = 0;
      for (size_t i = 0; i <= systems.size(); ++i) {
        char sysid[4] = {};
        std::vector<std::pair<int, void*>> at = {{1, name.data()}, {2, got.data()}, {3, len}, {4, const_cast<char*>(rid.data())}};
        if (i > 0) {
          std::memcpy(sysid, systems[i - 1].data(), 4);
          at.insert(at.end(), {{5, kl}, {7, sysid}});
        }
        len[0] = 0, len[1] = 100;
        const Result r = cmd_list(p, kRead, at, 0x01);  // UPDATE: the key is free
        at[1].second = rec.data();
        at[2].second = wlen;
        const Result w = r.resp == 13 ? cmd_list(p, kWrite, at) : Result{};
        code = code * 3 + (r.resp == 0 ? 1 : r.resp == 13 && w.resp == 0 ? 0 : 2);
      }
      p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20, 0, 0, 0x80});
      return code;
    });
    std::string out;
    int rest = code;
    for (size_t i = systems.size() + 1; i-- > 0;) {
      const int mark = rest % 3;
      rest /= 3;
      const char here = i == 0 ? 'L' : systems[i - 1][1];
      out.insert(out.begin(), mark == 1 ? here : mark == 0 ? '-' : '?');
    }
    return rest == 0 ? out : "exit " + std::to_string(code);
  }
  static Result cmd_list(vosk::Program& p, uint16_t fn, const std::vector<std::pair<int, void*>>& at,
                         uint8_t o4 = 0) {
    switch (at.size()) {
      case 4: return cmd(p, fn, {at[0], at[1], at[2], at[3]}, o4);
      default: return cmd(p, fn, {at[0], at[1], at[2], at[3], at[4], at[5]}, o4);
    }
  }
  static std::string units_in(const std::string& zjdir) { return shiptest::units_left(zjdir); }
  // Nothing prepared and nothing in doubt in the registry at `zjdir`.
  static bool settled(const std::string& zjdir) { return units_in(zjdir).rfind("0/0/", 0) == 0; }
  // CVRS in RA until nothing is in doubt there (at most `runs` runs): whether it got there.
  bool resolve_in_a(int runs = 5) {
    for (int i = 0; i < runs; ++i) {
      if (settled(area_.path())) return true;
      in_a([](vosk::Program&) { return 0; }, "QRVXCVRS");
    }
    return settled(area_.path());
  }

  // RA's program: record n in its RECFILE and in RB's, then the syncpoint (mid-task, or the
  // task's end when `at_end`), or a rollback.
  static int update_both(vosk::Program& p, int n, bool at_end, bool rollback) {
    if (write(p, "RECFILE", record(n)).resp != 0) return 1;
    if (remote_write(p, n).resp != 0) return 2;
    if (at_end) return 0;
    p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, rollback ? std::initializer_list<uint8_t>{0x20, 0, 0, 0x80}
                                                  : std::initializer_list<uint8_t>{0x20});
    return 0;
  }

  std::unique_ptr<Installation> b_, c_;  // RB, and RC when a test makes it
  std::vector<std::pair<std::string, uint16_t>> ports_;  // each partner's LU and port
  std::set<const Installation*> started_;
};

TEST_F(ServedUnit, CommitAndRollbackReachBothRegionsAndLeaveNoRecord) {
  ASSERT_EQ(start_b(), "");
  struct Row {
    const char* what;
    int n;
    bool at_end, rollback;
    const char* expect;
  } rows[] = {
      {"mid-task syncpoint", 10, false, false, "LB"},
      {"the task's end", 12, true, false, "LB"},
      {"rollback", 14, false, true, "--"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(in_a([&](vosk::Program& p) { return update_both(p, row.n, row.at_end, row.rollback); }), 0)
        << file_text(b_->zjdir() + "/console.log");
    EXPECT_EQ(where(row.n), row.expect);
    // The commit record RB kept as the decider went once RA's end showed the answer arrived.
    EXPECT_EQ(units_in(b_->zjdir()), "0/0/0");
    EXPECT_EQ(units_in(area_.path()), "0/0/0");
  }
}


TEST_F(ServedUnit, AProcessKilledInTheSyncpointLeavesBothRegionsTheSameOnceResolved) {
  ASSERT_EQ(start_b(), "");
  ASSERT_EQ(in_a([](vosk::Program& p) { return update_both(p, 40, false, false); }), 0);
  struct Row {
    const char* what;
    const char* b_hook;  // RB's processes
    const char* a_hook;  // RA's task process
    bool gateway;        // RB's attach manager killed while RB's mirror stands at its hook
    const char* expect;
  } rows[] = {
      {"RB's mirror before the SYNC arrives", "ZJRFH_KILL_AT=mirror-before-sync", nullptr, false, "--"},
      {"RB's region after it committed, before RA got the answer", "ZJRFH_KILL_AT=after-decision-record",
       nullptr, false, "LB"},
      {"RA's task process after its prepare, before the answer", "", "ZJRFH_KILL_AT=after-prepared", false,
       "--"},
      {"RB's gateway during the SYNC exchange", "ZJRFH_STOP_AT=after-decision-record", nullptr, true, "LB"},
  };
  int n = 50;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    n += 2;
    ASSERT_EQ(lose(*b_), "");
    ASSERT_EQ(start_b(row.b_hook), "");
    auto body = [n](vosk::Program& p) { return update_both(p, n, false, false); };
    if (row.gateway) {
      int code = -1;
      std::thread a([&] { code = in_a(body); });
      pid_t stopped = 0;
      EXPECT_TRUE(eventually([&] { return (stopped = stopped_in_b()) != 0; })) << "the mirror at its hook";
      for (pid_t manager : b_->running("qrvappcd")) ::kill(manager, SIGKILL);
      if (stopped != 0) ::kill(stopped, SIGCONT);
      a.join();
      EXPECT_EQ(code, 80 + kTaskAbended) << "both updates made, then the syncpoint's failure";
    } else {
      const int code = in_a(body, "FCPROG", row.a_hook);
      if (row.a_hook != nullptr) {
        EXPECT_EQ(code, 128 + SIGKILL);
      }
    }
    // RA heard no answer: its unit waits in doubt, its record locked.
    EXPECT_EQ(units_in(area_.path()), "1/1/0");
    // Whatever was lost: RB runs again, and RA's resolver ends what waits in doubt there.
    ASSERT_EQ(restart_b(), "");
    EXPECT_TRUE(resolve_in_a()) << units_in(area_.path());
    EXPECT_EQ(where(n), row.expect);
    EXPECT_EQ(where(40), "LB") << "another record";
    EXPECT_TRUE(eventually([&] { return units_in(b_->zjdir()) == "0/0/0"; })) << units_in(b_->zjdir());
    EXPECT_EQ(units_in(area_.path()), "0/0/0");
    EXPECT_EQ(count_of(file_text(b_->zjdir() + "/console.log"), "CS3010"), 0u);
  }
}


// RB and RC in one unit: RB prepares, RC's commit decides; RB's region is lost after
// "PREPARED", before the decision reaches it. RA and RC commit; RB's unit waits in doubt
// until RB's resolver has asked RA: CVRS run as a task on RB's registry, reaching RA's
// mirror (its own registry) over a socket pair.
TEST_F(ServedUnit, APartnerLostAfterItsPrepareCommitsOnceResolved) {
  c_ = partner("RC01LU");
  ASSERT_NE(c_, nullptr);
  write_a_configuration();
  ASSERT_EQ(start(*c_), "");
  ASSERT_EQ(start_b("ZJRFH_KILL_AT=mirror-before-decision"), "");
  const int n = 80;
  // The newest conversation is asked to prepare, the oldest decides: RC's comes first.
  EXPECT_EQ(in_a([](vosk::Program& p) {
              if (write(p, "RECFILE", record(n)).resp != 0) return 1;
              if (remote_write(p, n, "RC01").resp != 0 || remote_write(p, n, "RB01").resp != 0) return 2;
              p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20});
              return 0;
            }),
            0);
  ASSERT_EQ(restart_b(), "");
  EXPECT_EQ(units_in(b_->zjdir()), "1/1/0") << "RB's unit in doubt";
  EXPECT_EQ(units_in(c_->zjdir()), "0/0/0");
  // RA committed, and keeps its commit record for RB, which has not heard the outcome.
  EXPECT_EQ(units_in(area_.path()), "0/0/1");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close_files();
  const pid_t mirror = fork_child([&] {
    ::close(pair[1]);
    g_fd = pair[0];
    if (!h_->become_task_process()) return 90;
    connection_to(&g_to_b, "RB01");  // RA's connection to RB, which asks
    g_partner = &g_to_b;
    uint32_t accepted = 0;
    const int state = run_mirror(&socket_module, &accepted);
    return accepted == 0 && state == kTaskEnded ? 0 : 91;
  });
  const pid_t resolver = fork_child([&] {
    ::close(pair[0]);
    g_fd = pair[1];
    ::setenv("ZJDIR", b_->zjdir().c_str(), 1);
    if (!h_->become_task_process()) return 90;
    connection_to(&g_to_b, "RA01");
    g_connection = &g_to_b;
    return initiate_with(&socket_module, [](vosk::Program&) {}, "QRVXCVRS") == kTaskEnded ? 0 : 91;
  });
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(qrv::wait_child(resolver, 30000), 0);
  EXPECT_EQ(qrv::wait_child(mirror, 30000), 0);
  EXPECT_EQ(units_in(b_->zjdir()), "0/0/0") << "resolved";
  EXPECT_EQ(where(n, {"RB01", "RC01"}), "LBC") << "committed in all three";
  EXPECT_EQ(units_in(c_->zjdir()), "0/0/0");
  // RB, the one partner RA's record owed the outcome, asked, committed and ended normally:
  // the record went.
  EXPECT_EQ(units_in(area_.path()), "0/0/0");
  for (Installation* inst : {b_.get(), c_.get()})
    EXPECT_EQ(count_of(file_text(inst->zjdir() + "/console.log"), "CS3010"), 0u);
}

}  // namespace
}  // namespace qrv::fc
