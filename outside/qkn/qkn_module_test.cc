// The QKN protocol modules loaded by name: one contract suite over QKNNAMP and QKNTCP (servers
// in a temporary ZJDIR, clients in this or forked processes), then what only TCP does (its map,
// its keys, TLS against a wrong key and a changed byte, the proved peer name), then the two
// modules of transports this platform has not.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/qkn/qkn.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"

namespace qrv::qkn {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string key_hex(char c) { return std::string(64, c); }

// Waits up to 10 s for a token to complete; returns its result. (The wait ends early while an
// operation of an earlier test lies completed and untested: the bound is time.)
int32_t complete_within(const QknApi& api, uint32_t token) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int32_t r = api.test(token);
    if (r != kPending || std::chrono::steady_clock::now() > deadline) return r;
    api.wait(20);
  }
}

class QknTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qkn_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZJDIR", root_.c_str(), 1);
    // The TCP module's map and keys: every server name the tests use.
    std::string map, keys;
    char k = '1';
    for (const char* name : {"ZJ-S1", "ZJ-S2", "ZJ-S3", "ZJ-RA", "ZJ-RB"}) {
      map += std::string(name) + " = 127.0.0.1:" + std::to_string(free_loopback_port()) + "\n";
      keys += std::string(name) + " = " + key_hex(k++) + "\n";
    }
    write_file(root_ + "/files/sys/qkntcp.cfg", map, 0644);
    write_file(root_ + "/files/sys/qkntcp.key", keys, 0600);
    std::memset(&block_, 0, sizeof block_);
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name(GetParam(), &rc, &block_).ok());
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(has_signature(block_));
    api_ = api_of(block_);
  }
  void TearDown() override {
    for (uint32_t s : servers_) api_.close_server(s);  // the module stays loaded between tests
    fs::remove_all(root_);
  }

  // Opens a server that TearDown closes.
  int32_t open_server(const char* name, uint32_t* server) {
    int32_t r = api_.open_server(name, server, 0);
    if (r == kOk) servers_.push_back(*server);
    return r;
  }
  // Waits (bounded) for a token to complete; returns its result.
  int32_t complete(uint32_t token) { return complete_within(api_, token); }
  // Connects and waits for the connection (the server of this process moves on meanwhile).
  int32_t connect_now(const char* name, uint32_t* conn) {
    uint32_t token = 0;
    int32_t r = api_.connect(name, "", conn, &token, 0);
    return r != kOk ? r : complete(token);
  }
  std::string error() {
    char buf[128];
    uint32_t len = 0;
    api_.error_text(buf, sizeof buf, &len);
    return std::string(buf, len);
  }
  bool tcp() const { return std::string(GetParam()) == "QKNTCP"; }

  std::string root_;
  QknBlock block_;
  QknApi api_;
  std::vector<uint32_t> servers_;
};

TEST_P(QknTest, BlockHasSignatureAndVector) {
  EXPECT_EQ(std::string(block_.signature, 6), "KJQKN-");
  ASSERT_NE(block_.vector, nullptr);
  for (int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17}) EXPECT_NE(block_.vector[slot], nullptr);
}

TEST_P(QknTest, ForkedClientExchangesMessagesIntact) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0) << error();
  const std::vector<uint32_t> sizes = {1, 2, 16, 272, 1000, 4095, 4096, 16385, 32768, 40000};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t conn = 0, token = 0;
    if (api_.connect("ZJ-S1", "", &conn, &token, 0) != 0) _exit(2);
    for (uint32_t n : sizes) {
      std::vector<char> out(n), in(40000);
      for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + n);
      if (api_.send(conn, out.data(), n, nullptr, 0) != 0) _exit(3);
      uint32_t len = 0;
      if (api_.receive(conn, in.data(), 40000, &len, nullptr, 0) != 0) _exit(4);
      if (len != n || std::memcmp(in.data(), out.data(), n) != 0) _exit(5);
    }
    api_.end(conn);
    _exit(0);
  }
  std::vector<char> buf(40000);
  for (size_t k = 0; k < sizes.size(); ++k) {
    uint32_t conn = 0, len = 0, token = 0;
    ASSERT_EQ(api_.receive_any(server, &conn, buf.data(), 40000, &len, &token, 0), 0);
    ASSERT_EQ(complete(token), 0) << error();
    EXPECT_NE(conn, 0u);
    ASSERT_EQ(len, sizes[k]);
    ASSERT_EQ(api_.send(conn, buf.data(), len, nullptr, 0), 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(api_.close_server(server), 0);
}

TEST_P(QknTest, PendingPeerLostAndOversized) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0) << error();
  char buf[64];
  uint32_t conn = 0, len = 0, token = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
  EXPECT_EQ(api_.test(token), kPending);
  EXPECT_EQ(api_.test(token), kPending);

  // A client connects and goes away without a word: 8 with its handle.
  uint32_t client = 0;
  ASSERT_EQ(connect_now("ZJ-S1", &client), 0) << error();
  EXPECT_EQ(api_.test(token), kPending);  // connected, no message yet
  ASSERT_EQ(api_.end(client), 0);
  EXPECT_EQ(complete(token), kLost);
  EXPECT_NE(conn, 0u);
  EXPECT_NE(conn, client);
  EXPECT_NE(api_.drop(conn), 0);  // already gone from the module's table

  // A message longer than the posted buffer: 1, and that connection is dropped.
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
  ASSERT_EQ(connect_now("ZJ-S1", &client), 0);
  char big[65];
  std::memset(big, 'b', sizeof big);
  ASSERT_EQ(api_.send(client, big, sizeof big, nullptr, 0), 0);
  EXPECT_EQ(complete(token), kFailed);
  char small[4];
  EXPECT_EQ(api_.receive(client, small, sizeof small, &len, nullptr, 0), kLost);

  // A stale handle or token fails.
  EXPECT_NE(api_.send(client, "x", 1, nullptr, 0), 0);
  EXPECT_NE(api_.test(token), 0);
  EXPECT_NE(api_.test(token), kPending);
}

TEST_P(QknTest, PostedSendsCompleteAndEndDeliversThem) {
  uint32_t server = 0, client = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0);
  // A server takes connections (and runs their handshakes) while a receive is posted on it.
  char buf[16];
  uint32_t conn = 0, len = 0, token = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
  ASSERT_EQ(connect_now("ZJ-S1", &client), 0) << error();
  uint32_t t1 = 0, t2 = 0;
  ASSERT_EQ(api_.send(client, "first", 5, &t1, 0), 0);
  EXPECT_EQ(complete(t1), 0);
  ASSERT_EQ(api_.send(client, "second", 6, &t2, 0), 0);
  ASSERT_EQ(api_.end(client), 0);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
    }
    int32_t r = complete(token);
    if (r != 0) {
      EXPECT_EQ(r, kLost);  // then the peer's end
      break;
    }
    got.emplace_back(buf, len);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// A connection started with a token completes once the server has taken it; what is sent
// meanwhile waits for it and arrives.
TEST_P(QknTest, AsynchronousConnect) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0);
  uint32_t client = 0, token = 0, sent = 0;
  ASSERT_EQ(api_.connect("ZJ-S1", "", &client, &token, 0), 0);
  ASSERT_NE(token, 0u);
  if (tcp()) {
    EXPECT_EQ(api_.test(token), kPending);  // nobody has taken it yet
  }
  ASSERT_EQ(api_.send(client, "early", 5, &sent, 0), 0);
  char buf[16];
  uint32_t conn = 0, len = 0, any = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &any, 0), 0);
  EXPECT_EQ(complete(token), 0);
  EXPECT_EQ(complete(sent), 0);
  ASSERT_EQ(complete(any), 0);
  EXPECT_EQ(std::string(buf, len), "early");
  // Nobody at the name: the completion (or the call itself) says 8.
  uint32_t none = 0;
  int32_t r = api_.connect("ZJ-S2", "", &none, &token, 0);
  if (r == kOk) r = complete(token);
  EXPECT_EQ(r, kLost);
}

TEST_P(QknTest, HandlesAreNeverReused) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0);
  std::set<uint32_t> seen = {server};
  char buf[8];
  uint32_t peer = 0, len = 0, any = 0;
  ASSERT_EQ(api_.receive_any(server, &peer, buf, sizeof buf, &len, &any, 0), 0);
  for (int i = 0; i < 1000; ++i) {
    uint32_t conn = 0;
    ASSERT_EQ(connect_now("ZJ-S1", &conn), 0) << i << " " << error();
    ASSERT_TRUE(seen.insert(conn).second) << conn;
    ASSERT_EQ(api_.drop(conn), 0);
    // The server side sees the peer go: its own handle, result 8.
    ASSERT_EQ(complete(any), kLost);
    ASSERT_TRUE(seen.insert(peer).second) << peer;
    ASSERT_EQ(api_.receive_any(server, &peer, buf, sizeof buf, &len, &any, 0), 0);
  }
  EXPECT_EQ(seen.count(0), 0u);
}

TEST_P(QknTest, NamesAndErrorText) {
  uint32_t h = 0;
  EXPECT_EQ(open_server("bad/name", &h), kErrorText);
  EXPECT_EQ(open_server("..", &h), kErrorText);
  EXPECT_EQ(open_server("", &h), kErrorText);
  EXPECT_EQ(open_server("a$b", &h), kErrorText);
  char name[40] = "ZJ-S1      ";  // ends at the blank
  EXPECT_EQ(open_server(name, &h), 0) << error();
  EXPECT_EQ(open_server("ZJ-S1", &h), kErrorText);  // already served here

  EXPECT_EQ(open_server("bad/name", &h), kErrorText);
  char small[8];
  std::memset(small, 'z', sizeof small);
  uint32_t len = 99;
  EXPECT_EQ(api_.error_text(small, sizeof small, &len), 0);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::string(small), std::string("invalid character in name").substr(0, 7));
}

TEST_P(QknTest, TraceWritesAtMostEightPayloadBytes) {
  ASSERT_EQ(chdir(root_.c_str()), 0);
  char area[20] = {};
  std::string file = std::string(GetParam()) + ".trc";
  std::memcpy(area, file.data(), file.size());
  std::memcpy(area + 13, "/A /D ", 6);
  ASSERT_EQ(api_.trace(1, area, 0), 0);
  uint32_t server = 0, conn = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0);
  char buf[16];
  uint32_t peer = 0, len = 0, any = 0;
  ASSERT_EQ(api_.receive_any(server, &peer, buf, sizeof buf, &len, &any, 0), 0);
  ASSERT_EQ(connect_now("ZJ-S1", &conn), 0);
  ASSERT_EQ(api_.send(conn, "0123456789abcdef", 16, nullptr, 0), 0);
  ASSERT_EQ(api_.trace(0, area, 0), 0);
  FILE* f = fopen((root_ + "/" + file).c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (l.find(" send ") != std::string::npos) {
      found = true;
      EXPECT_NE(l.find(" 16 3031323334353637\n"), std::string::npos) << l;
    }
  }
  fclose(f);
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Modules, QknTest, ::testing::Values("QKNNAMP", "QKNTCP"),
                         [](const auto& info) { return std::string(info.param); });

// Named pipes only: the socket's place and modes, a stale socket, a peer of another uid.
using NampTest = QknTest;

TEST_P(NampTest, SocketIsPrivate) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("00001234.zjcd", &server), 0) << error();
  struct stat st;
  ASSERT_EQ(stat((root_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/run/00001234.zjcd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(api_.close_server(server), 0);
  EXPECT_FALSE(fs::exists(root_ + "/run/00001234.zjcd"));
  uint32_t conn = 0;
  EXPECT_EQ(api_.connect("nobody", "", &conn, nullptr, 0), kLost);  // no server there
  uint32_t h = 0;
  std::string deep = root_ + "/" + std::string(120, 'd');
  setenv("ZJDIR", deep.c_str(), 1);
  fs::create_directories(deep);
  EXPECT_EQ(open_server("x", &h), kErrorText);
  EXPECT_NE(error().find("too long"), std::string::npos) << error();
}

TEST_P(NampTest, StaleSocketReplacedLiveOneRefused) {
  fs::create_directories(root_ + "/run");
  std::string path = root_ + "/run/busy";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  int live = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(live, 4), 0);
  uint32_t server = 0;
  EXPECT_EQ(open_server("busy", &server), kErrorText);
  EXPECT_NE(error().find("server already running"), std::string::npos) << error();
  close(live);  // the socket file stays behind: stale
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(open_server("busy", &server), 0) << error();
  uint32_t conn = 0;
  EXPECT_EQ(api_.connect("busy", "", &conn, nullptr, 0), 0);
  char name[16];
  uint32_t len = 9;
  EXPECT_EQ(api_.peer_name(conn, name, sizeof name, &len), 0);
  EXPECT_EQ(len, 0u);  // named pipes prove no name: the peer has this uid
}

TEST_P(NampTest, PeerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second uid";
  uint32_t server = 0;
  ASSERT_EQ(open_server("guarded", &server), 0);
  // Open the way in so that only the credential check stands between them.
  chmod(root_.c_str(), 0755);
  chmod((root_ + "/run").c_str(), 0755);
  chmod((root_ + "/run/guarded").c_str(), 0666);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    uint32_t conn = 0;
    if (api_.connect("guarded", "", &conn, nullptr, 0) != 0) _exit(3);
    api_.send(conn, "hello", 5, nullptr, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  char buf[16];
  uint32_t conn = 0, len = 0, token = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
  api_.wait(200);
  EXPECT_EQ(api_.test(token), kPending);  // nothing delivered, not even the peer's end
}

// A server process short of descriptors: one connection is open and idle clients use up the
// rest. The clients it cannot take are refused, the open connection is still served, and
// once the idle clients are gone new ones are served again.
TEST_P(NampTest, AServerOutOfDescriptorsRefusesNewPeersAndServesItsOwn) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("tight", &server), 0) << error();
  int open_now = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open_now;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for a few connections more than the process has open now.
    rlimit lim{static_cast<rlim_t>(open_now + 4), static_cast<rlim_t>(open_now + 4)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
    for (;;) {  // echo each message on its connection; "quit" ends
      char buf[64];
      uint32_t conn = 0, len = 0, token = 0;
      if (api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0) != 0) _exit(3);
      int32_t r = kPending;
      while ((r = api_.test(token)) == kPending) api_.wait(1000);
      if (r != 0) continue;  // a peer that went away
      if (len == 4 && std::memcmp(buf, "quit", 4) == 0) _exit(0);
      api_.send(conn, buf, len, nullptr, 0);
    }
  }
  // The child serves; the parent only connects (closing its server would remove the name).
  auto exchange = [this](uint32_t conn, const std::string& text) {
    if (api_.send(conn, text.data(), static_cast<uint32_t>(text.size()), nullptr, 0) != 0) return false;
    char in[64];
    uint32_t len = 0, token = 0;
    if (api_.receive(conn, in, sizeof in, &len, &token, 0) != 0) return false;
    return complete(token) == 0 && std::string(in, len) == text;
  };
  uint32_t first = 0;
  ASSERT_EQ(api_.connect("tight", "", &first, nullptr, 0), 0);
  ASSERT_TRUE(exchange(first, "one")) << "served before the shortage";
  std::vector<uint32_t> idle(12);
  for (uint32_t& c : idle) ASSERT_EQ(api_.connect("tight", "", &c, nullptr, 0), 0);
  // Some idle clients are refused: their connection ends without a word.
  char buf[8];
  uint32_t len = 0, token = 0;
  ASSERT_EQ(api_.receive(idle.back(), buf, sizeof buf, &len, &token, 0), 0);
  EXPECT_EQ(complete(token), kLost);
  EXPECT_TRUE(exchange(first, "two")) << "the open connection is served during the shortage";
  for (uint32_t c : idle) api_.drop(c);
  // The server sees the idle clients go as it serves: a descriptor is free again once its
  // count is below the limit.
  auto descriptors_of = [](pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      (void)e;
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 500 && descriptors_of(child) >= open_now + 4; ++i) api_.wait(10);
  ASSERT_LT(descriptors_of(child), open_now + 4);
  uint32_t later = 0;
  ASSERT_EQ(api_.connect("tight", "", &later, nullptr, 0), 0);
  EXPECT_TRUE(exchange(later, "three")) << "served once descriptors are free";
  api_.send(later, "quit", 4, nullptr, 0);
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) api_.wait(10);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Pipes, NampTest, ::testing::Values("QKNNAMP"),
                         [](const auto& info) { return std::string(info.param); });

// TCP only: addresses from the map, keys from a private file, TLS against a wrong key and a
// changed byte, the name the handshake proved.
using TcpTest = QknTest;

TEST_P(TcpTest, OpenServerNeedsMapLineAndPrivateKeys) {
  uint32_t h = 0;
  EXPECT_EQ(open_server("ZJ-NONE", &h), kErrorText);
  EXPECT_EQ(error(), "no address for ZJ-NONE in qkntcp.cfg");
  chmod((root_ + "/files/sys/qkntcp.key").c_str(), 0644);
  EXPECT_EQ(open_server("ZJ-S1", &h), kErrorText);
  EXPECT_NE(error().find("0600"), std::string::npos) << error();
  chmod((root_ + "/files/sys/qkntcp.key").c_str(), 0600);
  write_file(root_ + "/files/sys/qkntcp.key", "ZJ-S1 = 12\n", 0600);
  EXPECT_EQ(open_server("ZJ-S1", &h), kErrorText);
  EXPECT_EQ(error(), "bad line 1 in qkntcp.key");  // the value never shown
  fs::remove(root_ + "/files/sys/qkntcp.key");
  EXPECT_EQ(open_server("ZJ-S1", &h), kErrorText);
  uint32_t conn = 0, token = 0;
  EXPECT_EQ(api_.connect("ZJ-S1", "", &conn, &token, 0), kErrorText);
}

// The server binds loopback as its line says.
TEST_P(TcpTest, ServerListensOnItsMapAddress) {
  uint32_t h = 0;
  ASSERT_EQ(open_server("ZJ-S1", &h), 0) << error();
  std::ifstream map(root_ + "/files/sys/qkntcp.cfg");
  std::string tag, eq, address;
  map >> tag >> eq >> address;
  uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
}

// A forked terminal client (no server of its own) reaching `name`, with the ZJDIR `zjdir`:
// sends "one", expects "two", sends "three", then exits 0 when its receive said 8, else the
// step that failed.
pid_t terminal_client(QknApi api, uint32_t inherited, const char* name, const std::string& zjdir) {
  pid_t child = fork();
  if (child != 0) return child;
  setenv("ZJDIR", zjdir.c_str(), 1);
  api.close_server(inherited);
  uint32_t conn = 0, token = 0;
  if (api.connect(name, "", &conn, &token, 0) != 0) _exit(2);
  int32_t r = complete_within(api, token);
  if (r != 0) _exit(10 + r);
  if (api.send(conn, "one", 3, nullptr, 0) != 0) _exit(3);
  char buf[16];
  uint32_t len = 0;
  if (api.receive(conn, buf, sizeof buf, &len, nullptr, 0) != 0) _exit(4);
  if (std::string(buf, len) != "two") _exit(5);
  api.send(conn, "three", 5, nullptr, 0);
  _exit(api.receive(conn, buf, sizeof buf, &len, nullptr, 0) == kLost ? 0 : 6);
}

int exit_code(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_P(TcpTest, WrongKeyDeliversNothing) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0);
  // Another installation: the same map, another key for ZJ-S1.
  std::string other = root_ + "/other";
  fs::create_directories(other + "/files/sys");
  fs::copy_file(root_ + "/files/sys/qkntcp.cfg", other + "/files/sys/qkntcp.cfg");
  write_file(other + "/files/sys/qkntcp.key", "ZJ-S1 = " + key_hex('e') + "\n", 0600);
  char buf[16];
  uint32_t conn = 0, len = 0, any = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &any, 0), 0);
  pid_t child = terminal_client(api_, server, "ZJ-S1", other);
  // Serve the handshake until the client has given up.
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) api_.wait(20);
  EXPECT_EQ(WEXITSTATUS(status), 10 + kLost);  // its connect completion failed
  api_.wait(50);
  EXPECT_EQ(api_.test(any), kPending);  // nothing delivered, not even the peer's end
}

// A relay between client and server that changes the last byte of what the client sends
// once armed.
class Relay {
 public:
  // Listens on a loopback port of its own (port()); relays once started (after any fork: a
  // child forked beside a running thread may find a lock of it held).
  explicit Relay(uint16_t target_port) : target_port_(target_port) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 1);
  }
  void start() { thread_ = std::thread([this] { run(target_port_); }); }
  uint16_t port() const { return port_; }
  ~Relay() {
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  std::atomic<bool> armed{false};

 private:
  void run(uint16_t target_port) {
    pollfd l{listen_, POLLIN, 0};
    if (poll(&l, 1, 10000) != 1) return;
    int in = accept(listen_, nullptr, nullptr);
    int out = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (in < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (poll(p, 2, 10000) <= 0) break;
      if (p[0].revents) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) break;
        if (armed) buf[n - 1] ^= 0x01;
        if (write(out, buf, n) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        if (write(in, buf, n) != n) break;
      }
    }
    close(in);
    close(out);
  }
  int listen_ = -1;
  uint16_t port_ = 0;
  uint16_t target_port_ = 0;
  std::thread thread_;
};

uint16_t port_of(const std::string& root, const std::string& name) {
  std::ifstream map(root + "/files/sys/qkntcp.cfg");
  std::string tag, eq, address;
  while (map >> tag >> eq >> address)
    if (tag == name) return static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  return 0;
}

TEST_P(TcpTest, ChangedByteEndsBothSides) {
  uint32_t server = 0;
  ASSERT_EQ(open_server("ZJ-S1", &server), 0);
  // The client reaches ZJ-S3, the relay, with ZJ-S1's key.
  Relay relay(port_of(root_, "ZJ-S1"));
  std::string other = root_ + "/other";
  write_file(other + "/files/sys/qkntcp.cfg",
             "ZJ-S3 = 127.0.0.1:" + std::to_string(relay.port()) + "\n", 0644);
  write_file(other + "/files/sys/qkntcp.key", "ZJ-S3 = " + key_hex('1') + "\n", 0600);
  pid_t child = terminal_client(api_, server, "ZJ-S3", other);
  relay.start();
  char buf[16];
  uint32_t conn = 0, len = 0, any = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &any, 0), 0);
  int32_t first = complete(any);
  if (first != 0) kill(child, SIGKILL);
  ASSERT_EQ(first, 0) << error() << " client " << exit_code(child);
  EXPECT_EQ(std::string(buf, len), "one");
  relay.armed = true;
  ASSERT_EQ(api_.send(conn, "two", 3, nullptr, 0), 0);
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &any, 0), 0);
  EXPECT_EQ(complete(any), kLost);  // "three" failed its check
  EXPECT_EQ(exit_code(child), 0);   // and the client's receive gave 8
}

TEST_P(TcpTest, PeerNameIsTheProvedIdentity) {
  uint32_t ra = 0, rb = 0;
  ASSERT_EQ(open_server("ZJ-RA", &ra), 0);
  ASSERT_EQ(open_server("ZJ-RB", &rb), 0);
  // This process serves ZJ-RA: reaching ZJ-RB it is ZJ-RA, with ZJ-RA's key.
  char buf[16], name[16];
  uint32_t conn = 0, len = 0, any = 0;
  ASSERT_EQ(api_.receive_any(rb, &conn, buf, sizeof buf, &len, &any, 0), 0);
  uint32_t out = 0;
  ASSERT_EQ(connect_now("ZJ-RB", &out), 0) << error();
  ASSERT_EQ(api_.send(out, "hi", 2, nullptr, 0), 0);
  ASSERT_EQ(complete(any), 0);
  ASSERT_EQ(api_.peer_name(conn, name, sizeof name, &len), 0);
  EXPECT_EQ(std::string(name, len), "ZJ-RA");
  ASSERT_EQ(api_.peer_name(out, name, sizeof name, &len), 0);
  EXPECT_EQ(std::string(name, len), "ZJ-RB");

  // A terminal client proves no name of its own.
  api_.close_server(ra);
  pid_t child = terminal_client(api_, rb, "ZJ-RB", root_);
  ASSERT_EQ(api_.receive_any(rb, &conn, buf, sizeof buf, &len, &any, 0), 0);
  ASSERT_EQ(complete(any), 0) << error();
  len = 9;
  ASSERT_EQ(api_.peer_name(conn, name, sizeof name, &len), 0);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(api_.send(conn, "two", 3, nullptr, 0), 0);
  api_.drop(conn);
  EXPECT_EQ(exit_code(child), 0);
}

INSTANTIATE_TEST_SUITE_P(Tcp, TcpTest, ::testing::Values("QKNTCP"),
                         [](const auto& info) { return std::string(info.param); });

// The transports this platform has not: the module loads, then says so.
class AbsentTransportTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(AbsentTransportTest, LoadsThenRefusesWithText) {
  QknBlock block;
  std::memset(&block, 0, sizeof block);
  int32_t rc = -1;
  ASSERT_TRUE(call_by_name(GetParam().first, &rc, &block).ok());
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(has_signature(block));
  for (int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 15, 16, 17}) EXPECT_NE(block.vector[slot], nullptr);
  QknApi api = api_of(block);
  char text[128];
  uint32_t h = 0, token = 0, len = 0;
  EXPECT_EQ(api.open_server("ZJ-R1", &h, 0), kErrorText);
  api.error_text(text, sizeof text, &len);
  EXPECT_EQ(std::string(text, len), std::string(GetParam().second) + " transport not available here");
  EXPECT_EQ(api.connect("ZJ-R2", "", &h, &token, 0), kErrorText);
  api.error_text(text, sizeof text, &len);
  EXPECT_EQ(std::string(text, len), std::string(GetParam().second) + " transport not available here");
}

INSTANTIATE_TEST_SUITE_P(Absent, AbsentTransportTest,
                         ::testing::Values(std::make_pair("QKNNETB", "NetBIOS"),
                                           std::make_pair("QKNIPX", "IPX")),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace qrv::qkn
