// QKNNAMP loaded by name, with servers in a temporary ZJDIR and clients in forked processes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/qkn/qkn.h"
#include "platform/loader/loader.h"

namespace qrv::qkn {
namespace {

namespace fs = std::filesystem;

// Exercises the module only through the function table it fills in, the way a caller would. SetUp
// makes a fresh directory, points ZJDIR at it and loads the module by name; the tests then open
// servers, post receives and poll the returned tokens through complete(). Client and server
// usually share the process and therefore the same api_, while two tests fork a child to get a
// real second process. TearDown deletes the directory with the sockets and traces in it.
class QknTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qkn_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // ZJDIR is set before the module is called, so the sockets land in this test's own directory.
    setenv("ZJDIR", root_.c_str(), 1);
    std::memset(&block_, 0, sizeof block_);
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name("QKNNAMP", &rc, &block_).ok());
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(has_signature(block_));
    api_ = api_of(block_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Waits (bounded) for a token to complete; returns its result.
  int32_t complete(uint32_t token) {
    // Polls at most 500 times with a wait of 20 in between. A token that never finishes comes back
    // as kPending, so the caller's assertion fails instead of the test hanging.
    for (int i = 0; i < 500; ++i) {
      int32_t r = api_.test(token);
      if (r != kPending) return r;
      api_.wait(20);
    }
    return kPending;
  }
  std::string error() {
    char buf[128];
    uint32_t len = 0;
    api_.error_text(buf, sizeof buf, &len);
    return std::string(buf, len);
  }

  std::string root_;
  QknBlock block_;
  QknApi api_;
};

TEST_F(QknTest, BlockHasSignatureAndVector) {
  // Exactly six bytes are compared, so the check does not depend on a terminating null in the
  // signature field.
  EXPECT_EQ(std::string(block_.signature, 6), "KJQKN-");
  ASSERT_NE(block_.vector, nullptr);
  // Slots 9, 10 and 12 to 14 are not checked here.
  for (int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 15, 16, 17}) EXPECT_NE(block_.vector[slot], nullptr);
}

TEST_F(QknTest, ForkedClientExchangesMessagesIntact) {
  uint32_t server = 0;
  ASSERT_EQ(api_.open_server("00001234.zjcd", &server, 0), 0) << error();
  struct stat st;
  ASSERT_EQ(stat((root_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/run/00001234.zjcd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The sizes run from a single byte up to 4096, which fills the receive buffers on both sides
  // exactly.
  const std::vector<uint32_t> sizes = {1, 2, 16, 272, 1000, 4095, 4096};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it runs neither the fixture's TearDown nor gtest's
  // reporting. Its codes 2 to 5 tell the parent whether connect, send, receive or the comparison
  // failed.
  if (child == 0) {
    uint32_t conn = 0, token = 0;
    if (api_.connect("00001234.zjcd", "", &conn, &token, 0) != 0) _exit(2);
    for (uint32_t n : sizes) {
      std::vector<char> out(n), in(4096);
      // Each byte depends on its index and on the message length, so shifted data or data left
      // from another round is noticed. For n = 2 the bytes are 2 and 9, for n = 16 they start 16,
      // 23.
      for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + n);
      if (api_.send(conn, out.data(), n, nullptr, 0) != 0) _exit(3);
      uint32_t len = 0;
      if (api_.receive(conn, in.data(), 4096, &len, nullptr, 0) != 0) _exit(4);
      if (len != n || std::memcmp(in.data(), out.data(), n) != 0) _exit(5);
    }
    api_.end(conn);
    _exit(0);
  }
  std::vector<char> buf(4096);
  for (size_t k = 0; k < sizes.size(); ++k) {
    uint32_t conn = 0, len = 0, token = 0;
    // One posted receive takes one message, so it is posted again every round. The buffer and the
    // result variables are filled when the token completes and must stay alive until then.
    ASSERT_EQ(api_.receive_any(server, &conn, buf.data(), 4096, &len, &token, 0), 0);
    ASSERT_EQ(complete(token), 0) << error();
    EXPECT_NE(conn, 0u);
    ASSERT_EQ(len, sizes[k]);
    ASSERT_EQ(api_.send(conn, buf.data(), len, nullptr, 0), 0);
  }
  int status = 0;
  // The child is reaped before the server closes, so the closing cannot disturb an exchange still
  // running.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(api_.close_server(server), 0);
  EXPECT_FALSE(fs::exists(root_ + "/run/00001234.zjcd"));
}

TEST_F(QknTest, PendingPeerLostAndOversized) {
  uint32_t server = 0;
  ASSERT_EQ(api_.open_server("srv", &server, 0), 0);
  char buf[64];
  uint32_t conn = 0, len = 0, token = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
  // Polling twice shows that a pending result does not use up the token.
  EXPECT_EQ(api_.test(token), kPending);
  EXPECT_EQ(api_.test(token), kPending);

  // A client connects and goes away without a word: 8 with its handle.
  uint32_t client = 0;
  ASSERT_EQ(api_.connect("srv", "", &client, nullptr, 0), 0);
  EXPECT_EQ(api_.test(token), kPending);  // connected, no message yet
  ASSERT_EQ(api_.end(client), 0);
  EXPECT_EQ(complete(token), kLost);
  EXPECT_NE(conn, 0u);
  // Both ends live in this process, so the handle the server got for its side can be compared with
  // the client's own.
  EXPECT_NE(conn, client);
  EXPECT_NE(api_.drop(conn), 0);  // already gone from the module's table

  // A message longer than the posted buffer: 1, and that connection is dropped.
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
  ASSERT_EQ(api_.connect("srv", "", &client, nullptr, 0), 0);
  // One byte more than the 64-byte buffer posted above, the smallest message that is too long.
  char big[65];
  std::memset(big, 'b', sizeof big);
  ASSERT_EQ(api_.send(client, big, sizeof big, nullptr, 0), 0);
  EXPECT_EQ(complete(token), kFailed);
  char small[4];
  // The client learns of the dropped connection on its next receive, as a lost peer.
  EXPECT_EQ(api_.receive(client, small, sizeof small, &len, nullptr, 0), kLost);

  // A stale handle or token fails.
  EXPECT_NE(api_.send(client, "x", 1, nullptr, 0), 0);
  // complete() has already handed out this token's result. Asking again must give neither success
  // nor kPending, or a caller could go on polling forever.
  EXPECT_NE(api_.test(token), 0);
  EXPECT_NE(api_.test(token), kPending);
}

TEST_F(QknTest, PostedSendsCompleteAndEndDeliversThem) {
  uint32_t server = 0, client = 0;
  ASSERT_EQ(api_.open_server("posted", &server, 0), 0);
  ASSERT_EQ(api_.connect("posted", "", &client, nullptr, 0), 0);
  uint32_t t1 = 0, t2 = 0;
  ASSERT_EQ(api_.send(client, "first", 5, &t1, 0), 0);
  // The send completes although the server has not yet posted a receive.
  EXPECT_EQ(complete(t1), 0);
  ASSERT_EQ(api_.send(client, "second", 6, &t2, 0), 0);
  // t2 is never polled. Ending the connection must still let "second" reach the server, which the
  // loop below checks.
  ASSERT_EQ(api_.end(client), 0);
  char buf[16];
  uint32_t conn = 0, len = 0, token = 0;
  std::vector<std::string> got;
  // Three rounds cover the two messages and then the peer's end. Comparing the whole vector also
  // checks their order.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
    int32_t r = complete(token);
    if (r != 0) {
      EXPECT_EQ(r, kLost);  // then the peer's end
      break;
    }
    got.emplace_back(buf, len);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(QknTest, HandlesAreNeverReused) {
  uint32_t server = 0;
  ASSERT_EQ(api_.open_server("many", &server, 0), 0);
  std::set<uint32_t> seen = {server};
  char buf[8];
  uint32_t peer = 0, len = 0, any = 0;
  ASSERT_EQ(api_.receive_any(server, &peer, buf, sizeof buf, &len, &any, 0), 0);
  // Every round adds two handles, the client's and the server's for the same connection. With the
  // server handle inserted at the start, 2001 different values must come out.
  for (int i = 0; i < 1000; ++i) {
    uint32_t conn = 0, token = 0;
    ASSERT_EQ(api_.connect("many", "", &conn, &token, 0), 0) << i << " " << error();
    ASSERT_EQ(api_.test(token), 0);
    ASSERT_TRUE(seen.insert(conn).second) << conn;
    ASSERT_EQ(api_.drop(conn), 0);
    // The server side sees the peer go: its own handle, result 8.
    ASSERT_EQ(complete(any), kLost);
    // peer is filled in only when the posted receive completes, so it is recorded after complete()
    // and before the next receive is posted.
    ASSERT_TRUE(seen.insert(peer).second) << peer;
    ASSERT_EQ(api_.receive_any(server, &peer, buf, sizeof buf, &len, &any, 0), 0);
  }
  // Zero is never given out as a handle.
  EXPECT_EQ(seen.count(0), 0u);
}

TEST_F(QknTest, StaleSocketReplacedLiveOneRefused) {
  fs::create_directories(root_ + "/run");
  std::string path = root_ + "/run/busy";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // A plain socket bound to the same path plays a server that the module knows nothing about.
  int live = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(live, 4), 0);
  uint32_t server = 0;
  EXPECT_EQ(api_.open_server("busy", &server, 0), kErrorText);
  EXPECT_NE(error().find("server already running"), std::string::npos) << error();
  close(live);  // the socket file stays behind: stale
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(api_.open_server("busy", &server, 0), 0) << error();
  uint32_t conn = 0;
  // A successful connect shows that the new server really listens at the path where the stale file
  // was.
  EXPECT_EQ(api_.connect("busy", "", &conn, nullptr, 0), 0);
}

TEST_F(QknTest, NamesAndErrorText) {
  uint32_t h = 0;
  // A slash or ".." would lead out of the run directory, so such names must be refused before they
  // become part of a path.
  EXPECT_EQ(api_.open_server("bad/name", &h, 0), kErrorText);
  EXPECT_EQ(api_.open_server("..", &h, 0), kErrorText);
  EXPECT_EQ(api_.open_server("", &h, 0), kErrorText);
  EXPECT_EQ(api_.open_server("a$b", &h, 0), kErrorText);
  char name[40] = "ZJ-R1      ";  // ends at the blank
  EXPECT_EQ(api_.open_server(name, &h, 0), 0);
  EXPECT_TRUE(fs::exists(root_ + "/run/ZJ-R1"));
  uint32_t conn = 0;
  EXPECT_EQ(api_.connect("nobody", "", &conn, nullptr, 0), kLost);  // no server there
  // 120 characters alone exceed the 108 bytes Linux has for a socket path. The module is already
  // loaded, so this also shows that ZJDIR is read again on each open.
  std::string deep = root_ + "/" + std::string(120, 'd');
  setenv("ZJDIR", deep.c_str(), 1);
  fs::create_directories(deep);
  EXPECT_EQ(api_.open_server("x", &h, 0), kErrorText);
  EXPECT_NE(error().find("too long"), std::string::npos) << error();

  EXPECT_EQ(api_.open_server("bad/name", &h, 0), kErrorText);
  char small[8];
  std::memset(small, 'z', sizeof small);
  // The odd starting value and the 'z' filling make it visible if the length or the terminating
  // null is not written.
  uint32_t len = 99;
  EXPECT_EQ(api_.error_text(small, sizeof small, &len), 0);
  // Eight bytes hold seven characters and the null, so the text is cut to "invalid".
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::string(small), std::string("invalid character in name").substr(0, 7));
}

TEST_F(QknTest, TraceWritesAtMostEightPayloadBytes) {
  // The trace file is named without a directory, so it is created in the current one.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  char area[20] = {};
  std::memcpy(area, "QKNNAMP.trc", 11);
  // The file name takes bytes 0 to 10 and the options bytes 13 to 18. The rest of the 20-byte area
  // stays zero.
  std::memcpy(area + 13, "/A /D ", 6);
  ASSERT_EQ(api_.trace(1, area, 0), 0);
  uint32_t server = 0, conn = 0;
  ASSERT_EQ(api_.open_server("t", &server, 0), 0);
  ASSERT_EQ(api_.connect("t", "", &conn, nullptr, 0), 0);
  ASSERT_EQ(api_.send(conn, "0123456789abcdef", 16, nullptr, 0), 0);
  ASSERT_EQ(api_.trace(0, area, 0), 0);
  FILE* f = fopen((root_ + "/QKNNAMP.trc").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (l.find(" send ") != std::string::npos) {
      found = true;
      // 16 is the full message length, and the hex digits are its first eight bytes, "01234567".
      // The newline right behind them proves that no further payload was written.
      EXPECT_NE(l.find(" 16 3031323334353637\n"), std::string::npos) << l;
    }
  }
  fclose(f);
  EXPECT_TRUE(found);
}

TEST_F(QknTest, PeerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second uid";
  uint32_t server = 0;
  ASSERT_EQ(api_.open_server("guarded", &server, 0), 0);
  // Open the way in so that only the credential check stands between them.
  chmod(root_.c_str(), 0755);
  chmod((root_ + "/run").c_str(), 0755);
  chmod((root_ + "/run/guarded").c_str(), 0666);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // All three uids are changed, so the child cannot fall back to root. Only root can do this,
    // hence the skip above.
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    uint32_t conn = 0;
    if (api_.connect("guarded", "", &conn, nullptr, 0) != 0) _exit(3);
    api_.send(conn, "hello", 5, nullptr, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Status 0 means the foreign client's connect itself succeeded, so the refusal has to come from
  // the serving side.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  char buf[16];
  uint32_t conn = 0, len = 0, token = 0;
  ASSERT_EQ(api_.receive_any(server, &conn, buf, sizeof buf, &len, &token, 0), 0);
  api_.wait(200);
  EXPECT_EQ(api_.test(token), kPending);  // nothing delivered, not even the peer's end
}

}  // namespace
}  // namespace qrv::qkn
