// The attach path between two installations on loopback ports: installation A allocates
// through the APPC layer (in a child process with A's ZJDIR); installation B runs the attach
// manager qrvappcd, which starts the attach relay qrvgatch against B's region (built here by
// the region fixture), and a second child of B takes the conversation with RECEIVE_ALLOCATE.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>

#include "global/records/anchor.h"
#include "global/records/conversation_block.h"
#include "global/records/region_area.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "platform/loader/loader.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/appc/appc.h"
#include "platform/appc/appc_handover.h"
#include "platform/codeset/codeset.h"
#include "tests/appc/free_port.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;
using namespace qrv::appc;

const char kKeyA[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kKeyOther[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

const char* kUsers = "[USER ALICE]\nPASSWORD = Secret1\nSECURITYKEYS = 1\n[GROUP G1]\n";

// One verb control block and the verbs a test side issues.
struct Side {
  alignas(8) uint8_t b[kVcbSize]{};
  uint8_t tp[8]{};
  uint32_t conversation = 0;

  void op(uint16_t code) {
    std::memset(b, 0, sizeof b);
    b[0] = static_cast<uint8_t>(code);
    b[1] = static_cast<uint8_t>(code >> 8);
  }
  void ids(uint16_t code) {
    op(code);
    std::memcpy(b + 10, tp, 8);
    std::memcpy(b + 18, &conversation, 4);
  }
  uint16_t primary() const { return static_cast<uint16_t>(b[4] << 8 | b[5]); }
  uint32_t secondary() const {
    return uint32_t{b[6]} << 24 | uint32_t{b[7]} << 16 | uint32_t{b[8]} << 8 | b[9];
  }
  void pointer(const void* p) { std::memcpy(b + kVcbPointer, &p, sizeof p); }

  // TP_STARTED at RA01LU and ALLOCATE of `tp_name` at RB01LU; security 2 with `user` and
  // `password` when a user is given.
  uint16_t allocate(const char* tp_name, const char* user = nullptr, const char* password = "") {
    op(kTpStarted);
    std::memcpy(b + 10, "RA01LU  ", 8);
    verb(b);
    std::memcpy(tp, b + 18, 8);
    op(kAllocate);
    std::memcpy(b + 10, tp, 8);
    b[23] = 1;
    std::memcpy(b + 36, "RB01LU  ", 8);
    std::memset(b + 44, 0x40, 8);
    std::memset(b + 52, 0x40, 64);
    latin1_to_ebcdic(tp_name, b + 52, std::strlen(tp_name));
    std::memset(b + 128, 0x40, 20);
    if (user != nullptr) {
      b[116] = 2;
      latin1_to_ebcdic(password, b + 128, std::strlen(password));
      latin1_to_ebcdic(user, b + 138, std::strlen(user));
    }
    uint16_t rc = static_cast<uint16_t>(verb(b));
    std::memcpy(&conversation, b + 18, 4);
    return rc;
  }
  uint16_t send(const std::string& data, uint8_t type = 0) {
    ids(kSendData);
    b[24] = static_cast<uint8_t>(data.size());
    b[25] = static_cast<uint8_t>(data.size() >> 8);
    b[30] = type;
    pointer(data.data());
    return static_cast<uint16_t>(verb(b));
  }
  uint16_t receive(std::string* into) {
    into->assign(300, '\0');
    ids(kReceiveAndWait);
    b[28] = static_cast<uint8_t>(into->size());
    b[29] = static_cast<uint8_t>(into->size() >> 8);
    pointer(into->data());
    uint16_t rc = static_cast<uint16_t>(verb(b));
    into->resize(b[30] | b[31] << 8);
    return rc;
  }
  uint16_t receive_allocate(const char* tp_name) {
    op(kReceiveAllocate);
    std::memset(b + 10, 0x40, 64);
    latin1_to_ebcdic(tp_name, b + 10, std::strlen(tp_name));
    uint16_t rc = static_cast<uint16_t>(verb(b));
    std::memcpy(tp, b + 74, 8);
    std::memcpy(&conversation, b + 82, 4);
    return rc;
  }
};

void write_private(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_TRUE(b_.load_definitions(kUsers, &out)) << out;
    ASSERT_TRUE(b_.create_config());
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    fixture_.area()->region_state = kStateRunning;
    ASSERT_TRUE(b_.put_key(fixture_.key()));
    port_ = free_port();
    a_dir_ = b_.zjdir() + ".A";
    fs::create_directories(a_dir_ + "/files/sys");
    std::ofstream(a_dir_ + "/files/sys/appc.cfg")
        << "LOCALLU = RA01LU\nPARTNER.RB01LU = 127.0.0.1:" << port_ << "\n";
    write_private(a_dir_ + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
    b_config("");
    write_private(b_.zjdir() + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
  }
  void TearDown() override {
    if (manager_ > 0) {
      ::kill(manager_, SIGTERM);
      ::waitpid(manager_, nullptr, 0);
    }
    b_.end_processes();
    fs::remove_all(a_dir_);
  }
  void b_config(const std::string& more) {
    std::ofstream(b_.zjdir() + "/files/sys/appc.cfg")
        << "LOCALLU = RB01LU\nLISTEN = 127.0.0.1:" << port_
        << "\nTP.ABCD = R1\nTP.CRSR = NOSUCH\nTP.WXYZ = NOSUCH\nUNCLAIMED = 2\nALLOCWAIT = 2\n"
        << more;
  }
  // Starts B's qrvappcd, its output into manager.log, and waits for its local socket.
  void start_manager() {
    log_ = b_.zjdir() + "/manager.log";
    manager_ = fork();
    if (manager_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string bin = std::string(QRV_BUILD_DIR) + "/bin/qrvappcd";
      ::execl(bin.c_str(), "qrvappcd", nullptr);
      _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(b_.zjdir() + "/run/appc.sock"); }))
        << file_text(log_);
  }
  // Runs `body` in a child with ZJDIR at `zjdir`; its exit code (a failed expectation in the
  // child shows as a code: each check returns its own number).
  static pid_t spawn_side(const std::string& zjdir, const std::function<int()>& body) {
    pid_t p = fork();
    if (p == 0) {
      ::setenv("ZJDIR", zjdir.c_str(), 1);
      _exit(body());
    }
    return p;
  }
  static int wait_side(pid_t p) {
    int status = 0;
    if (::waitpid(p, &status, 0) != p) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int on_a(const std::function<int()>& body) { return wait_side(spawn_side(a_dir_, body)); }
  // The attach elements on the region's general work queue (no task process runs).
  int attach_elements() {
    int n = 0;
    for (ElementHeader* e = fixture_.area()->general_queue.get(); e != nullptr; e = e->link.get())
      if (reinterpret_cast<uint8_t*>(e)[0x2c] == 0x10) ++n;
    return n;
  }

  Installation b_;
  RegionFixture fixture_;
  std::string a_dir_, log_;
  uint16_t port_ = 0;
  pid_t manager_ = -1;
};

TEST_F(AttachTest, AnAttachStartsTheRelayAndAnotherProcessReceivesTheConversation) {
  start_manager();
  pid_t b = spawn_side(b_.zjdir(), [] {
    Side s;
    for (int i = 0; i < 10 && s.receive_allocate("ABCD") == kUnsuccessful; ++i) {
    }
    if (s.primary() != kOk) return 1;
    if (std::memcmp(s.b + 106, "RA01LU  ", 8) != 0) return 2;
    if (std::memcmp(s.b + 98, "RB01LU  ", 8) != 0) return 3;
    std::string got;
    if (s.receive(&got) != kOk || got != "PING" || s.b[22] != 1) return 4;
    if (s.send("PONG") != kOk) return 5;
    if (s.receive(&got) != kDeallocatedNormal || got != "BYE") return 6;
    return 0;
  });
  int a = on_a([] {
    Side s;
    if (s.allocate("ABCD") != kOk) return 1;
    if (s.send("PING") != kOk) return 2;
    std::string got;
    if (s.receive(&got) != kOk || got != "PONG" || s.b[22] != 1 || s.b[23] != 2) return 3;
    if (s.send("BYE", 5) != kOk) return 4;
    return 0;
  });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(wait_side(b), 0) << file_text(log_);
  // The relay's element: the transaction, LVAL (the local LU) and SNAME (the partner's).
  ASSERT_TRUE(eventually([&] { return attach_elements() == 1; })) << file_text(log_);
  const auto* e = reinterpret_cast<const char*>(fixture_.area()->general_queue.get());
  EXPECT_EQ(std::string(e + 0x08, 4), "ABCD");
  EXPECT_EQ(std::string(e + 0x0c, 8), "RB01LU  ");
  EXPECT_EQ(std::string(e + 0x1c, 8), "RA01LU  ");
  EXPECT_EQ(std::string(e + 0x24, 8), std::string(8, '\0'));
}

// Refused attaches show on the allocating side's first receive; nothing is scheduled.
TEST_F(AttachTest, RefusedAttachesGiveTheirSenseAndScheduleNothing) {
  start_manager();
  struct Case {
    const char* tp;
    const char* user;
    const char* password;
    uint32_t sense;
  };
  for (const Case& c : {Case{"NONE", nullptr, "", kSenseTpUnknown},
                        Case{"ABCD", "ALICE", "Wrong1", kSenseSecurity},
                        Case{"ABCD", "NOBODY", "Secret1", kSenseSecurity}}) {
    int a = on_a([&c] {
      Side s;
      if (s.allocate(c.tp, c.user, c.password) != kOk) return 1;
      s.send("PING");
      std::string got;
      if (s.receive(&got) != kAllocationError) return 2;
      return s.secondary() == c.sense ? 0 : 3;
    });
    EXPECT_EQ(a, 0) << c.tp << " " << (c.user ? c.user : "");
  }
  EXPECT_EQ(attach_elements(), 0);
  // The right password is taken (and then left unclaimed: ended after UNCLAIMED).
  int a = on_a([] {
    Side s;
    if (s.allocate("ABCD", "ALICE", "Secret1") != kOk) return 1;
    s.send("PING");
    std::string got;
    return s.receive(&got) == kDeallocAbendProgram ? 0 : 2;
  });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(attach_elements(), 1);
  EXPECT_EQ(file_text(log_).find("Secret"), std::string::npos);
}

TEST_F(AttachTest, AnUnclaimedConversationEndsAbnormallyAndAnEmptyClaimGetsFourteen) {
  start_manager();
  int a = on_a([] {
    Side s;
    if (s.allocate("ABCD") != kOk) return 1;
    s.send("PING");
    std::string got;
    return s.receive(&got) == kDeallocAbendProgram ? 0 : 2;
  });
  EXPECT_EQ(a, 0);
  int b = wait_side(spawn_side(b_.zjdir(), [] {
    Side s;
    return s.receive_allocate("ABCD") == kUnsuccessful ? 0 : 1;
  }));
  EXPECT_EQ(b, 0);
}

TEST_F(AttachTest, AWrongKeyOrAnotherSenderDeliversNothing) {
  start_manager();
  write_private(a_dir_ + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyOther + "\n");
  EXPECT_EQ(on_a([] {
              Side s;
              if (s.allocate("ABCD") != kAllocationError) return 1;
              return s.secondary() == kAllocationFailure ? 0 : 2;
            }),
            0);
  // A peer proving RA01LU's key but naming another sender in its ATTACH.
  EXPECT_EQ(on_a([this] {
              std::string key, why;
              tls::hex_key(kKeyA, &key);
              std::unique_ptr<Link> l(Link::connect({"127.0.0.1", port_}, "RA01LU", key, &why));
              if (l == nullptr) return 1;
              Attach at{};
              std::memcpy(at.partner_lu, "RB01LU  ", 8);
              std::memcpy(at.sender_lu, "RX01LU  ", 8);
              std::memset(at.tp_name, 0x40, 64);
              latin1_to_ebcdic("ABCD", at.tp_name, 4);
              l->send(encode_attach(at));
              Frame f;
              if (l->receive(&f, 10000, &why) != 0) return 2;
              return f.type == FrameType::kAttachReject && f.sense == kSenseSecurity ? 0 : 3;
            }),
            0);
  EXPECT_EQ(attach_elements(), 0);
}

// The relay's fallback when the region of the program is not running: CRSR gets its 11
// bytes and a normal deallocation, any other transaction an abnormal one.
TEST_F(AttachTest, ARegionNotRunningIsAnsweredByTheRelay) {
  start_manager();
  EXPECT_EQ(on_a([] {
              Side s;
              if (s.allocate("CRSR") != kOk) return 1;
              s.send("HELLO");
              std::string got;
              if (s.receive(&got) != kDeallocatedNormal) return 2;
              return got == std::string("\x00\x0B\x12\xF2\x07\x43\x66\x01\x00\x00\x00", 11) ? 0 : 3;
            }),
            0)
      << file_text(log_);
  EXPECT_EQ(on_a([] {
              Side s;
              if (s.allocate("WXYZ") != kOk) return 1;
              s.send("HELLO");
              std::string got;
              return s.receive(&got) == kDeallocAbendProgram ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(eventually([&] { return count_of(file_text(log_), "CS3001") == 2; }))
      << file_text(log_);
}

// The command module's own steps on both sides: function 2 allocating from state 0 in A,
// function 1 accepting in B (the conversation registered with a table service that takes
// it), data and turn each way, a normal end.
using ModuleFn = int32_t (*)(void*, void*);

int32_t take_registration(TmpRequest* r) {
  r->result = 0;
  return 0;
}

struct ModuleSide {
  GlobalRequestAnchor anchor{};
  ConversationBlock block{};
  ConnectionEntry connection{};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(4096, 0);
  ModuleFn module = nullptr;

  bool load() {
    void* p = nullptr;
    if (!loader().load("qrv0utl1", nullptr).ok() || !loader().load("qrveappc", nullptr).ok() ||
        !loader().resolve("QRVEAPPC", &p).ok())
      return false;
    module = reinterpret_cast<ModuleFn>(p);
    anchor.kj_tmp = take_registration;
    buffer[2] = 0x10;  // 4096 bytes
    std::memcpy(connection.base.alias, "RB01LU  ", 8);
    std::memcpy(connection.lu_alias, "RA01LU  ", 8);
    std::memcpy(connection.protocol, "LU62    ", 8);
    std::memcpy(block.partner_transaction, "ABCD", 4);
    block.buffer = buffer.data();
    block.connection = &connection;
    return true;
  }
  void record(const std::string& data) {
    const size_t ll = data.size() + 4;
    buffer[8] = static_cast<uint8_t>(ll >> 8);
    buffer[9] = static_cast<uint8_t>(ll);
    buffer[10] = 0x12;
    buffer[11] = 0xF2;
    std::memcpy(buffer.data() + 12, data.data(), data.size());
    block.data_length = static_cast<uint32_t>(ll);
  }
  std::string data() const {
    return block.data_length < 4
               ? ""
               : std::string(reinterpret_cast<const char*>(buffer.data()) + 12,
                             block.data_length - 4);
  }
  void step(uint8_t function) {
    block.function = function;
    module(&anchor, &block);
  }
};

TEST_F(AttachTest, TheCommandModuleAllocatesAndAcceptsOverTheAttachPath) {
  start_manager();
  pid_t b = spawn_side(b_.zjdir(), [] {
    ModuleSide s;
    if (!s.load()) return 1;
    for (int i = 0; i < 10; ++i) {
      s.block.response = 0;
      s.step(kConvAccept);
      if (s.block.state == 3) break;
    }
    if (s.block.state != 3 || s.block.conversation_type != 2) return 2;
    s.step(kConvReceive);
    if (s.block.response != 0 || s.block.state != 2 || s.data() != "PING") return 3;
    s.record("PONG");
    s.step(kConvSendReceive);
    // A's normal end: no data, deallocated; the program ends with it.
    if (s.block.response != 0 || s.block.state != 0) return 4;
    return 0;
  });
  int a = on_a([] {
    ModuleSide s;
    if (!s.load()) return 1;
    s.record("PING");
    s.step(kConvSendReceive);
    if (s.block.response != 0 || s.block.state != 2 || s.data() != "PONG") return 2;
    s.step(kConvEndNormal);
    return s.block.state == 0 ? 0 : 3;
  });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(wait_side(b), 0) << file_text(log_);
}

TEST_F(AttachTest, TheLocalSocketIsThisUsersOnly) {
  start_manager();
  struct stat st {};
  ASSERT_EQ(::stat((b_.zjdir() + "/run/appc.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another user's process cannot claim a conversation (run only where this test may change
  // its user).
  if (::geteuid() == 0) {
    pid_t other = spawn_side(b_.zjdir(), [] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
      Grant g{};
      int fd = -1;
      std::string why;
      return claim("ABCD", 1000, &g, &fd, &why) != 0 && fd < 0 ? 0 : 2;
    });
    EXPECT_EQ(wait_side(other), 0);
  }
  // A second manager of the same installation refuses to start.
  RunResult r = run_shell(std::string(QRV_BUILD_DIR) + "/bin/qrvappcd");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("already runs"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qrv::testing_region
