// Real processes on a fixture region: greq_peer processes that load qrvgreq by name hold a
// conversation, contend for a resource and a session, answer a participant broadcast and
// exchange messages with a fake gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "global/lock.h"
#include "global/storage.h"
#include "global/tmp/tmp_service.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "global/records/terminal_block.h"
#include "global/greq/greq.h"
#include "global/greq/requester.h"
#include "global/records/tmp_records.h"

namespace qrv {
namespace {

// A running greq_peer and what it printed.
class Peer {
 public:
  // Starts the peer with its standard output on a pipe. Both pipe ends are close-on-exec, but the
  // copy dup2 makes on descriptor 1 is not, so only that one survives execv.
  explicit Peer(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      std::vector<std::string> all = {std::string(QRV_BUILD_DIR) + "/test/greq_peer"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
      // inherited from the test process.
      _exit(127);
    }
    // The parent must drop its write end, or read would never report end of file after the peer
    // ends.
    close(fds[1]);
    fd_ = fds[0];
  }
  // exit_ stays -1 until finish has waited, so a peer left behind by a failed ASSERT is killed and
  // reaped here.
  ~Peer() {
    if (pid_ > 0 && exit_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until "name=" has been printed (bounded); its value or "".
  std::string await(const std::string& name, int timeout_ms = 10000) {
    // One fixed deadline for the whole wait: output that arrives without the wanted name does not
    // extend it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto lines = parse();
      if (lines.count(name) != 0) return lines[name];
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      // A timeout and a peer that has ended both give "", just like a value printed empty.
      if (left <= 0 || !read_some(left)) return "";
    }
  }
  // Drains the pipe before waiting, since a peer blocked on a full pipe could not exit. The
  // timeout restarts with each read, so it limits silence, not the total run.
  std::map<std::string, std::string> finish(int timeout_ms = 20000) {
    while (read_some(timeout_ms)) {
    }
    exit_ = wait_child(pid_, timeout_ms);
    auto lines = parse();
    lines["exit"] = std::to_string(exit_);
    return lines;
  }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Parses all the text read so far each time. A last line without its newline is left for later,
  // so a value split between two reads is never returned half; a repeated name keeps its last
  // value.
  std::map<std::string, std::string> parse() const {
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < text_.size()) {
      size_t end = text_.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = text_.substr(at, end - at);
      size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    return m;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  int exit_ = -1;
  std::string text_;
};

std::string hex(const std::string& s) {
  std::string h;
  char b[4];
  // The unsigned type keeps bytes from 0x80 up at two digits; a sign-extended char would print as
  // ffffff80.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

class GreqE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    area_ = fx_.area();
    // The baseline for the tests that compare free bytes at their end: region storage still held
    // then shows up as a difference.
    free_at_start_ = testing::settle_region(area_);
    key_ = std::to_string(fx_.key());
  }
  RegionFixture fx_;
  RegionArea* area_ = nullptr;
  uint32_t free_at_start_ = 0;
  std::string key_;
};

// The texts alternate: HELLO reaches the task's request 3, ANSWER the terminal's request 4, AGAIN
// the task's request 5, and BYE ends the terminal's request 5.
TEST_F(GreqE2eTest, ConversationBetweenTwoPeers) {
  Peer task({key_, "task", "ANSWER", "BYE"});
  ASSERT_EQ(task.await("connect"), "0");
  Peer terminal({key_, "terminal", "HELLO task 123456789", "AGAIN"});
  auto t = task.finish();
  auto s = terminal.finish();
  EXPECT_EQ(t["exit"], "0");
  EXPECT_EQ(t["work_response"], "0");
  EXPECT_EQ(t["work_state"], "2");
  EXPECT_EQ(t["work_length"], "20");
  EXPECT_EQ(t["work_bytes"], hex("HELLO task 123456789"));
  EXPECT_EQ(t["answer_response"], "0");
  EXPECT_EQ(t["answer_bytes"], hex("AGAIN"));
  EXPECT_EQ(t["end_state"], "1");
  EXPECT_EQ(s["first_response"], "0");
  EXPECT_EQ(s["first_bytes"], hex("ANSWER"));
  EXPECT_EQ(s["second_response"], "0");
  EXPECT_EQ(s["second_state"], "1");
  EXPECT_EQ(s["second_bytes"], hex("BYE"));
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

// The first peer would hold the resource for 60 s, longer than the 20 s of silence finish allows,
// so the waiter's 0 has to come from the owner's death. Operation 8 answers 2 while the resource
// is held, where operation 6 waits.
TEST_F(GreqE2eTest, EnqueueOwnerKilledWhileAnotherWaits) {
  Peer a({key_, "enqueue", "RESOURCE-E", "6", "60000"});
  ASSERT_EQ(a.await("enqueue"), "0");
  Peer c({key_, "enqueue", "RESOURCE-E", "8"});
  EXPECT_EQ(c.finish()["enqueue"], "2");
  Peer b({key_, "enqueue", "RESOURCE-E", "6", "0"});
  ASSERT_EQ(b.await("connect"), "0");
  // The waiter prints nothing between connect and its enqueue result, so a pause gives it time to
  // start waiting.
  usleep(200 * 1000);
  kill(a.pid(), SIGKILL);
  a.finish();
  auto rb = b.finish();
  EXPECT_EQ(rb["enqueue"], "0");
  EXPECT_EQ(rb["dequeue"], "0");
}

TEST_F(GreqE2eTest, ParticipantBroadcastToThreePeers) {
  // Held by pointer because a copied Peer would kill and close the same process and pipe twice.
  std::vector<std::unique_ptr<Peer>> peers;
  for (const char* answer : {"0", "8", "0"}) {
    peers.push_back(std::make_unique<Peer>(std::vector<std::string>{key_, "participant", answer}));
    ASSERT_EQ(peers.back()->await("ready"), "1");
  }
  // The sender: a task process of this test process.
  GlobalRequestBlock rb{};
  TerminalBlock tb{};
  rb.terminal = &tb;
  rb.request = 1;
  greq_service(&rb);
  ASSERT_EQ(rb.response, 0);
  uint8_t element[16] = {0x55, 0, 0, 16};
  // This flag is byte 11, just behind the three bytes of PAR at 8 to 10, so the memcpy below
  // leaves it set.
  element[kParticipantWantsAnswers] = 1;
  std::memcpy(element + 8, "PAR", 3);  // +0x0b asks for answers
  TmpRequest t{};
  t.function = kTmpParticipants;
  t.operation = kOpPartSend;
  t.entry = element;
  tmp_service(&t);
  EXPECT_EQ(t.result, 0);
  // One 8 among the answers 0, 8, 0 must show in the sender's result.
  EXPECT_EQ(t.key_class, 8);
  for (auto& p : peers) {
    auto out = p->finish();
    EXPECT_EQ(out["answered"], "0");
    EXPECT_EQ(out["copy"].substr(0, 6), hex("PAR"));
  }
  // The sender disconnects before the free bytes are compared with the baseline.
  rb.request = 2;
  greq_service(&rb);
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

TEST_F(GreqE2eTest, FakeGatewayCarriesASendAndRoutesTheReply) {
  ConnectionEntry* connection = testing::install_connection("GW01", "NETGW001", "ALIASGW1", 1);
  ASSERT_NE(connection, nullptr);
  const uint8_t number = connection->base.sessions->number;
  // The gateway serves the connection before the task talks to it.
  Peer gateway({key_, "gateway", "GW01", std::to_string(number), "1", "REPLY"});
  ASSERT_EQ(gateway.await("class"), "5");
  Peer sender({key_, "sender", "GW01TPN1", "REQUEST"});
  auto g = gateway.finish();
  auto s = sender.finish();
  EXPECT_EQ(g["class"], "5");
  EXPECT_EQ(g["poll"], "0");
  EXPECT_EQ(g["take"], "0");
  // Message: length, kind 1, session number, the name field, the record.
  char head[5] = {0, 16, 1, static_cast<char>(number), 3};
  // The length 16 is 5 head bytes, 2 for NM and a 9-byte record: its own 2-byte length and the 7
  // of REQUEST. The 3 in the head counts itself and NM.
  EXPECT_EQ(g["message"], hex(std::string(head, 5) + "NM" + std::string("\x00\x09", 2) + "REQUEST"));
  EXPECT_EQ(g["routed"], "0");
  EXPECT_EQ(s["received"], "15");
  // The peer prints these bytes only for return code kXportKind12; the record is 2 + 5 = 7 bytes
  // long.
  EXPECT_EQ(s["received_bytes"], hex(std::string("\x00\x07", 2) + "REPLY"));
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

TEST_F(GreqE2eTest, SessionOfAKilledPeerGoesToTheWaitingOne) {
  ASSERT_NE(testing::install_connection("SYS2", "NETSYS02", "ALIASS02", 1, 1), nullptr);
  Peer a({key_, "session", "SYS2TPN1", "60000"});
  ASSERT_EQ(a.await("session"), "0");
  Peer b({key_, "session", "SYS2TPN1", "0"});
  ASSERT_EQ(b.await("connect"), "0");
  // An empty result here means 300 ms of silence; finish below still collects the line once the
  // session is granted.
  EXPECT_EQ(b.await("session", 300), "");  // waits while a holds the only session
  kill(a.pid(), SIGKILL);
  a.finish();
  auto out = b.finish();
  EXPECT_EQ(out["session"], "0");
  EXPECT_EQ(out["session_id"], "-999");
  EXPECT_EQ(out["given_back"], "0");
}

}  // namespace
}  // namespace qrv
