// qrvtqkn started by hand on a fixture region published as R1 of a private installation: its
// command line, the configuration and attach failures, binding each protocol module, the
// slot of its protocol in the region shared area and its end when the region stops.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "global/chain.h"
#include "global/records/schedule_request.h"
#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/storage.h"
#include "global/tmp/tmp_service.h"
#include "global/trace.h"
#include "outside/qkn/qkn.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/loader/loader.h"
#include "platform/rfh/units.h"
#include "outside/regionbuild/test_support.h"
#include "tests/qkn/two_regions.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    a_ = fixture_.area();
    a_->region_state = kStateRunning;
    out_ = inst_.zjdir() + "/gateway.out";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (second_ > 0) {
      kill(second_, SIGKILL);
      waitpid(second_, nullptr, 0);
    }
  }
  // Starts qrvtqkn with `args`, its output to out_.
  void start(const std::vector<std::string>& args) { pid_ = spawn_gateway(args, out_); }
  std::string output() { return read_file(out_); }
  // Waits for the gateway to end; its exit code.
  int ended() {
    int rc = wait_child(pid_, 10000);
    pid_ = -1;
    return rc;
  }

  Installation inst_;
  RegionFixture fixture_;
  RegionArea* a_ = nullptr;
  std::string out_;
  pid_t pid_ = -1;
  pid_t second_ = -1;  // a second gateway, of another protocol
};

TEST_F(GatewayTest, UsageAndParameterErrors) {
  RunResult r = run_program("qrvtqkn", {"/h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("ZJ QKN gateway."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("/p{qkn-protocol}  QKN communication protocol"), std::string::npos);
  for (const char* bad : {"/pFOO", "/x"}) {
    r = run_program("qrvtqkn", {"/rR1", bad});
    EXPECT_NE(r.exit_code, 0) << bad;
    EXPECT_NE(r.output.find(std::string("ZJ command parameter error: ") + bad), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("CS1106"), std::string::npos) << r.output;  // no attach tried
  }
  for (const auto& slot : a_->gateway_pcb) EXPECT_TRUE(slot.get() == nullptr);
}

TEST_F(GatewayTest, RegionNotRunningOrBadConfiguration) {
  RunResult r = run_program("qrvtqkn", {"/rR1", "/pQKNNAMP"});  // no key published
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("CS1106"), std::string::npos) << r.output;
  std::ofstream(inst_.region_dir() + "/region.cfg", std::ios::app) << "\n\nNOT A LINE\n";
  std::string text = read_file(inst_.region_dir() + "/region.cfg");
  // Line 3 made bad whatever the file held.
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    lines.push_back(text.substr(p, e - p));
    p = e == std::string::npos ? text.size() : e + 1;
  }
  while (lines.size() < 3) lines.push_back("");
  lines[2] = "NOT A LINE";
  std::ofstream f(inst_.region_dir() + "/region.cfg", std::ios::trunc);
  for (const auto& l : lines) f << l << "\n";
  f.close();
  r = run_program("qrvtqkn", {"/rR1"});
  EXPECT_EQ(r.exit_code, 7) << r.output;
  EXPECT_NE(r.output.find("CS1131"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CS1133"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("0003"), std::string::npos) << r.output;
}

// Whether the region's trace table holds an entry of `type` and `point` written by `pid` whose
// field B starts with `b0` (for storage entries: the element's type).
bool traced(const RegionArea* a, pid_t pid, uint8_t type, uint8_t point, uint8_t b0) {
  const TraceTable* t = a->trace_table.get();
  if (t == nullptr) return false;
  for (const TraceEntry& e : t->slots)
    if (e.type == type && e.point == point && e.pid.get() == static_cast<uint32_t>(pid) && e.b[0] == b0) return true;
  return false;
}

// Each protocol binds, serves in its slot with its name in the process control block, and
// ends when the region stops; NetBIOS and IPX load and cannot open their server.
TEST_F(GatewayTest, BindsServesInItsSlotAndEndsWithTheRegion) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  std::ofstream(inst_.zjdir() + "/files/sys/qkntcp.cfg") << "ZJ-R1 = 127.0.0.1:" << free_loopback_port() << "\n";
  const std::string key = inst_.zjdir() + "/files/sys/qkntcp.key";
  std::ofstream(key) << "ZJ-R1 = " << std::string(64, '5') << "\n";
  chmod(key.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    const char* protocol;
    int slot;  // TCP, NetBIOS, named pipes, IPX; -1 for a module that cannot open
  } cases[] = {{{"/rR1", "/pQKNNAMP"}, "QKNNAMP ", 2},
               {{"/rR1"}, "QKNTCP  ", 0},
               {{"/rR1", "/pqknnetb"}, "QKNNETB ", -1},
               {{"/rR1", "/pQKNIPX"}, "QKNIPX  ", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    a_->region_state = kStateRunning;
    a_->storage_trace = 1;
    start(c.args);
    if (c.slot < 0) {
      EXPECT_NE(ended(), 0);
      EXPECT_NE(output().find("CS1116"), std::string::npos) << output();
      EXPECT_NE(output().find("transport not available"), std::string::npos) << output();
      EXPECT_NE(output().find("CS1105"), std::string::npos) << output();
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000))
        << output();
    EXPECT_NE(output().find("CS1116"), std::string::npos) << output();
    Pcb* pcb = a_->gateway_pcb[c.slot].get();
    ASSERT_NE(pcb, nullptr);
    EXPECT_EQ(pcb->pid.get(), static_cast<uint32_t>(pid_));
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(pcb) + 0x24, c.protocol, 8), 0);
    // Its state area, of type X'DC', taken as process-local storage (traced, type X'83').
    EXPECT_TRUE(traced(a_, pid_, 0x83, 2, 0xDC));
    a_->region_state = kStateQuiescing2;
    EXPECT_EQ(ended(), 0) << output();
    EXPECT_NE(output().find("CS1108"), std::string::npos) << output();
    EXPECT_TRUE(a_->gateway_pcb[c.slot].get() == nullptr);
  }
}

// The replies qkn_client printed, one per step.
std::vector<std::string> replies(const std::string& output) {
  std::vector<std::string> out;
  size_t p = 0;
  while ((p = output.find("<", p)) != std::string::npos) {
    size_t e = output.find('\n', p);
    out.push_back(output.substr(p + 2, e == std::string::npos ? std::string::npos : e - p - 2));
    p = e == std::string::npos ? output.size() : e;
  }
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// The printed form of bytes ("FE FF F4 ...").
std::string spaced(const std::string& hex_text) {
  std::string out;
  for (size_t i = 0; i < hex_text.size(); i += 2) out += (i ? " " : "") + hex_text.substr(i, 2);
  return out;
}

// A connect request for `name` with `sessions` sessions, in hex.
std::string request(const std::string& name, uint8_t sessions) {
  std::string m = std::string("\xFE\xFF\xF3\x00", 4) + static_cast<char>(sessions) + std::string(3, '\0') + name;
  m.resize(16, ' ');
  return hex(m);
}

// Named clients install a connection under a made id and are answered X'F4'; a bad name, a
// session count above 32 and a known name that is no QKN connection are refused with their
// reasons. A terminal client's X'FA' comes back as X'F0' with its made id and name.
TEST_F(GatewayTest, NamedAndTerminalClientsOverNamedPipes) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  start({"/rR1", "/pQKNNAMP"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  struct Case {
    std::string name;
    uint8_t sessions;
    uint8_t type;
    uint8_t reason;
  } cases[] = {{"PARTA", 4, 0xF4, 0}, {"PARTB", 2, 0xF4, 0}, {"BAD-NAME", 1, 0xF5, 2},
               {"PARTC", 33, 0xF5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_program("qkn_client", {"QKNNAMP", "ZJ-R1", request(c.name, c.sessions)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto got = replies(r.output);
    ASSERT_EQ(got.size(), 1u) << r.output;
    std::string want = request(c.name, c.sessions);
    want[4] = 'F';
    want[5] = c.type == 0xF4 ? '4' : '5';
    if (c.reason != 0) want.replace(14, 2, "0" + std::to_string(c.reason));
    if (c.type == 0xF4) {
      char s[3];
      std::snprintf(s, sizeof s, "%02X", c.sessions);
      want.replace(10, 2, s);  // the reply copy of attribute A
    }
    EXPECT_EQ(got[0], spaced(want)) << r.output;
  }
  EXPECT_TRUE(wait_until([&] { return output().find("CS1110I Client PARTB B000 accepted") != std::string::npos; }, 5000))
      << output();
  EXPECT_NE(output().find("CS1110I Client PARTA A000 accepted"), std::string::npos) << output();
  EXPECT_NE(output().find("CS1111"), std::string::npos) << output();

  std::string fa = std::string("\xFE\xFF\xFA", 3) + std::string(112, 'x');
  RunResult r = run_program("qkn_client", {"QKNNAMP", "ZJ-R1", hex(fa), "FEFFFB"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto got = replies(r.output);
  ASSERT_EQ(got.size(), 2u) << r.output;
  EXPECT_EQ(got[0].substr(0, 8), "FE FF F0") << got[0];
  EXPECT_EQ(got[0].size(), 115u * 3 - 1);
  // The made id (C000) and the name, the id and four blanks.
  EXPECT_EQ(got[0].substr(9, 35), spaced(hex("C000C000    "))) << got[0];
  EXPECT_EQ(got[1], "FE FF F1");
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// A request trace entry of the gateway's KJ_GREQ: request `request`, response `response`.
bool request_traced(const RegionArea* a, pid_t pid, uint8_t request, uint8_t response) {
  const TraceTable* t = a->trace_table.get();
  if (t == nullptr) return false;
  for (const TraceEntry& e : t->slots)
    if (e.type == kTraceRequest && e.pid.get() == static_cast<uint32_t>(pid) && std::memcmp(e.a, "R-Ex", 4) == 0 &&
        e.b[0] == request && e.b[2] == response)
      return true;
  return false;
}

// A client block released, the gateway names its main block again with request 255, which
// the request service answers 2; the gateway goes on serving.
TEST_F(GatewayTest, ReleasedBlockIsFollowedByRequest255OnTheMainBlock) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  a_->request_trace = 1;
  start({"/rR1", "/pQKNNAMP"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  EXPECT_FALSE(request_traced(a_, pid_, 255, 2));
  const std::string fa = hex(std::string("\xFE\xFF\xFA", 3) + std::string(112, 'r'));
  for (int round = 0; round < 2; ++round) {
    RunResult r = run_program("qkn_client", {"QKNNAMP", "ZJ-R1", fa, "FEFFFB"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_EQ(replies(r.output).size(), 2u) << r.output;
    EXPECT_EQ(replies(r.output)[1], "FE FF F1");
    EXPECT_TRUE(wait_until([&] { return request_traced(a_, pid_, 255, 2); }, 10000)) << round;
  }
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// A second inbound connection for a name drops the first one.
TEST_F(GatewayTest, SecondConnectionForANameDropsTheFirst) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  start({"/rR1", "/pQKNNAMP"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  const std::string first_out = inst_.zjdir() + "/first.out";
  pid_t first = spawn("qkn_client", {"QKNNAMP", "ZJ-R1", request("PARTA", 2), "-"}, first_out);
  ASSERT_TRUE(wait_until([&] { return read_file(first_out).find("< FE FF F4") != std::string::npos; }, 10000));
  RunResult second = run_program("qkn_client", {"QKNNAMP", "ZJ-R1", request("PARTA", 2)});
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(second.output.find("< FE FF F4"), std::string::npos) << second.output;
  EXPECT_EQ(wait_child(first, 10000), 1) << read_file(first_out);  // its receive failed
  EXPECT_NE(read_file(first_out).find("receive failed"), std::string::npos);
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// A terminal client whose task takes 12 s over its answer: a keep-alive (X'F2') about 10 s
// after the input, then the answer, byte 2 bit 0 set as the task has ended.
TEST_F(GatewayTest, KeepAliveWhileATaskTakesItsTime) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  qrv::testing::settle_region(a_);
  start({"/rR1", "/pQKNNAMP"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  pid_t task = fork_child([&] {
    qrv::testing::begin_child(fixture_.anchor());
    qrv::testing::Requester r;
    const uint8_t c = r.call(1);
    if (c != 0 && c != 11) return 1;
    if (r.call(3) != 0 || r.tb.request_length != 6) return 2;
    sleep(12);  // the transaction's own time
    const uint8_t out[] = {'1', '3', 0, 'D', 'O', 'N', 'E'};
    r.stream(out, sizeof out);
    if (r.call(6) != 0) return 3;
    r.call(2);
    return 0;
  });
  const std::string fa = hex(std::string("\xFE\xFF\xFA", 3) + std::string(112, 'k'));
  const std::string client_out = inst_.zjdir() + "/client.out";
  pid_t client = spawn("qkn_client", {"QKNNAMP", "ZJ-R1", fa, "7D4040C1C2C3", "-"}, client_out);
  ASSERT_TRUE(wait_until([&] { return !replies(read_file(client_out)).empty(); }, 10000)) << read_file(client_out);
  const auto input = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return read_file(client_out).find("< FE FF F2") != std::string::npos; }, 20000))
      << read_file(client_out);
  const auto kept = std::chrono::steady_clock::now() - input;
  EXPECT_GE(kept, std::chrono::seconds(8));
  EXPECT_LE(kept, std::chrono::seconds(12));
  EXPECT_EQ(wait_child(client, 20000), 0) << read_file(client_out);
  EXPECT_EQ(wait_child(task, 20000), 0);
  auto got = replies(read_file(client_out));
  ASSERT_EQ(got.size(), 3u) << read_file(client_out);
  EXPECT_EQ(got[1], "FE FF F2");
  EXPECT_EQ(got[2], spaced(hex(std::string("13\x01" "DONE", 7))));
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// The entry of `key` (a terminal id or a connection's name) in the table `function` searches.
TmpRequest find_entry(uint8_t function, const std::string& key) {
  TmpRequest find{};
  std::memcpy(find.key, key.data(), std::min(key.size(), sizeof find.key));
  find.function = function;
  find.operation = kOpFind;
  lock_area();
  tmp_service(&find);
  unlock_area();
  return find;
}

// A terminal client killed, or closing (X'FB'), while its task waits for its answer: the
// task gets X'FF' X'00' X'00' as its input, and asking again it is told its terminal went;
// the client's terminal entry goes and the region's free storage comes back to what it was
// before the client came.
TEST_F(GatewayTest, LostClientGivesTheWaitingTaskItsEnd) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  qrv::testing::settle_region(a_);
  start({"/rR1", "/pQKNNAMP"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    lock_area();
    const uint32_t free_before = free_region_bytes(a_);
    unlock_area();
    pid_t task = fork_child([&] {
      qrv::testing::begin_child(fixture_.anchor());
      qrv::testing::Requester r;
      const uint8_t c = r.call(1);
      if (c != 0 && c != 11) return 1;
      if (r.call(3) != 0) return 2;
      const uint8_t ask[] = {'1', '3', '6', 'A', 'S', 'K'};
      r.stream(ask, sizeof ask);
      if (r.call(5) != 0) return 3;
      if (r.tb.request_length != 3 || std::memcmp(r.tb.request, "\xFF\x00\x00", 3) != 0) return 4;
      // Asking again, the task learns that its terminal went (response 1) instead of waiting.
      r.stream(ask, sizeof ask);
      const uint8_t again = r.call(5);
      r.call(2);
      return again == 1 ? 0 : 5;
    });
    const std::string fa = hex(std::string("\xFE\xFF\xFA", 3) + std::string(112, 'k'));
    const std::string client_out = inst_.zjdir() + "/client.out";
    pid_t client = spawn("qkn_client", {"QKNNAMP", "ZJ-R1", fa, "7D4040C1C2C3", killed ? "-" : "FEFFFB"}, client_out);
    ASSERT_TRUE(wait_until([&] { return replies(read_file(client_out)).size() >= 2; }, 10000)) << read_file(client_out);
    const std::string id = replies(read_file(client_out))[0].substr(9, 11);  // "XX XX XX XX"
    if (killed) {
      kill(client, SIGKILL);
      waitpid(client, nullptr, 0);
    } else {
      EXPECT_EQ(wait_child(client, 10000), 0);
      EXPECT_EQ(replies(read_file(client_out)).back(), "FE FF F1") << read_file(client_out);
    }
    EXPECT_EQ(wait_child(task, 10000), 0);
    std::string key;
    for (size_t i = 0; i < id.size(); i += 3) key += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
    EXPECT_TRUE(wait_until([&] { return find_entry(kTmpTerminals, key).result == kTmpNotFound; }, 10000)) << key;
    EXPECT_TRUE(wait_until([&] {
      lock_area();
      const uint32_t now = free_region_bytes(a_);
      unlock_area();
      return now == free_before;
    }, 10000)) << free_before << " " << free_region_bytes(a_);
  }
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// Over QKNTCP a client holding the server's key is a terminal client: it cannot log on as a
// named system (reason 3), and its X'FA' is answered.
TEST_F(GatewayTest, TcpClientWithTheServerKeyIsATerminalOnly) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  std::ofstream(inst_.zjdir() + "/files/sys/qkntcp.cfg") << "ZJ-R1 = 127.0.0.1:" << free_loopback_port() << "\n";
  const std::string key = inst_.zjdir() + "/files/sys/qkntcp.key";
  std::ofstream(key) << "ZJ-R1 = " << std::string(64, '5') << "\n";
  chmod(key.c_str(), 0600);
  start({"/rR1"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  RunResult r = run_program("qkn_client", {"QKNTCP", "ZJ-R1", request("PARTA", 2)});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string refused = request("PARTA", 2);
  refused.replace(4, 2, "F5");
  refused.replace(14, 2, "03");
  EXPECT_EQ(replies(r.output), std::vector<std::string>{spaced(refused)}) << r.output;
  std::string fa = std::string("\xFE\xFF\xFA", 3) + std::string(112, 'y');
  r = run_program("qkn_client", {"QKNTCP", "ZJ-R1", hex(fa)});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto got = replies(r.output);
  ASSERT_EQ(got.size(), 1u) << r.output;
  EXPECT_EQ(got[0].substr(0, 8), "FE FF F0");
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// The test process as the partner region's gateway "ZJ-PEER" on named pipes: one message
// and its reply at a time.
struct Partner {
  const char* module = "QKNNAMP";
  qkn::QknApi api{};
  uint32_t server = 0;
  uint32_t connection = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMessageRoom);
  static constexpr uint32_t kMessageRoom = 40000;

  bool load() {
    qkn::QknBlock block{};
    int32_t rc = 0;
    if (!call_by_name(module, &rc, &block).ok() || !qkn::has_signature(block)) return false;
    api = qkn::api_of(block);
    return true;
  }
  bool open(const char* name = "ZJ-PEER") { return load() && api.open_server(name, &server, 0) == 0; }
  // Connects to `server_name` as a client (the name this process serves is its identity) and
  // sends `m`; the reply, "" when none came within 10 s.
  std::string ask(const char* server_name, const std::string& m) {
    // The wait returns at once while a completion lies untested: bounded by the clock.
    auto done = [&](uint32_t token) {
      int32_t r = qkn::kPending;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((r = qkn::fold_result(api.test(token))) == qkn::kPending && std::chrono::steady_clock::now() < until)
        api.wait(10);
      return r;
    };
    uint32_t c = 0, token = 0;
    int32_t r = qkn::fold_result(api.connect(server_name, "", &c, &token, 0));
    if (r == 0 && token != 0) r = done(token);
    if (r != 0) return "";
    if (qkn::fold_result(api.send(c, m.data(), static_cast<uint32_t>(m.size()), nullptr, 0)) != 0) return "";
    uint32_t length = 0;
    token = 0;
    r = qkn::fold_result(api.receive(c, buffer.data(), kMessageRoom, &length, &token, 0));
    if (r == qkn::kPending || (r == 0 && token != 0)) r = done(token);
    api.drop(c);
    return r == 0 ? std::string(reinterpret_cast<char*>(buffer.data()), length) : "";
  }
  // The next message of any connection within `ms`; "" when none came.
  std::string next(int ms) {
    uint32_t token = 0, length = 0, from = 0;
    if (qkn::fold_result(api.receive_any(server, &from, buffer.data(), kMessageRoom, &length, &token, 0)) != 0) return "";
    int32_t r = qkn::kPending;
    for (int waited = 0; waited < ms && (r = qkn::fold_result(api.test(token))) == qkn::kPending; waited += 10) api.wait(10);
    if (r != 0) return "";
    connection = from;
    return std::string(reinterpret_cast<char*>(buffer.data()), length);
  }
  bool answer(const std::string& m) {
    return qkn::fold_result(api.send(connection, m.data(), static_cast<uint32_t>(m.size()), nullptr, 0)) == 0;
  }
};

// Over QKNTCP a peer proves the name of the server whose key it holds: naming another system
// in its connect request it is refused with reason 3, naming its own it is accepted.
TEST_F(GatewayTest, TcpPeerNamingAnotherSystemIsRefused) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  std::ofstream(inst_.zjdir() + "/files/sys/qkntcp.cfg")
      << "ZJ-R1 = 127.0.0.1:" << free_loopback_port() << "\nZJ-RB = 127.0.0.1:" << free_loopback_port() << "\n";
  const std::string key = inst_.zjdir() + "/files/sys/qkntcp.key";
  std::ofstream(key) << "ZJ-R1 = " << std::string(64, '5') << "\nZJ-RB = " << std::string(64, '6') << "\n";
  chmod(key.c_str(), 0600);
  start({"/rR1"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  Partner rb;
  rb.module = "QKNTCP";
  ASSERT_TRUE(rb.open("ZJ-RB"));
  auto message = [](const std::string& name) {
    std::string m = std::string("\xFE\xFF\xF3\x00\x02\x00\x00\x00", 8) + name;
    m.resize(16, ' ');
    return m;
  };
  std::string got = rb.ask("ZJ-R1", message("RC"));
  ASSERT_EQ(got.size(), 16u) << output();
  EXPECT_EQ(static_cast<uint8_t>(got[2]), 0xF5);
  EXPECT_EQ(got[7], 3);
  EXPECT_TRUE(wait_until([&] { return output().find("CS1111") != std::string::npos; }, 5000)) << output();
  got = rb.ask("ZJ-R1", message("RB"));
  ASSERT_EQ(got.size(), 16u) << output();
  EXPECT_EQ(static_cast<uint8_t>(got[2]), 0xF4);
  EXPECT_TRUE(wait_until([&] { return output().find("CS1110I Client RB") != std::string::npos; }, 5000)) << output();
  rb.api.close_server(rb.server);
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// The gateway links a partner defined with its protocol: its connect request names this
// region, the partner's X'F4' brings the link up (CS1109); an idle link polls with a back-off;
// records go both ways by session number; a lost link ends the conversation of a session
// with an owner and is connected again.
TEST_F(GatewayTest, LinkToAPartnerRegion) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  a_->storage_trace = 1;
  ConnectionEntry* c = qrv::testing::install_connection("PE01", "PEER    ", "PEERALIA", 4, 0);
  ASSERT_NE(c, nullptr);
  c->status = 2;
  std::memcpy(c->protocol, "QKNNAMP ", 8);
  Partner peer;
  ASSERT_TRUE(peer.open());
  start({"/rR1", "/pQKNNAMP"});
  std::string m = peer.next(10000);
  std::string region_name(reinterpret_cast<const char*>(a_->region_name), 8);
  ASSERT_EQ(m.size(), 16u) << output();
  EXPECT_EQ(m.substr(0, 8), std::string("\xFE\xFF\xF3\x0C\x04\x00\x00\x00", 8));
  EXPECT_EQ(m.substr(8), region_name);
  std::string accept = m;
  accept[2] = '\xF4';
  ASSERT_TRUE(peer.answer(accept));
  ASSERT_TRUE(wait_until([&] { return output().find("CS1109I Link to PEER PE01 is up") != std::string::npos; }, 5000))
      << output();

  // Idle: polls come with a growing pause.
  int polls = 0;
  const auto start_time = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start_time < std::chrono::seconds(2)) {
    m = peer.next(3000);
    ASSERT_EQ(m, std::string("\xFE\xFF\xFC", 3));
    ++polls;
    ASSERT_TRUE(peer.answer(m));
  }
  EXPECT_GE(polls, 4);
  EXPECT_LE(polls, 30);

  // Partner to region: the record goes to its session's messages.
  SessionEntry* s0 = qrv::testing::session_at(c, 0);
  ASSERT_NE(s0, nullptr);
  m = peer.next(3000);
  ASSERT_EQ(m, std::string("\xFE\xFF\xFC", 3));
  const std::string inbound = routed(s0->number, "ABC", "hello region");
  ASSERT_TRUE(peer.answer(inbound));
  ASSERT_TRUE(wait_until([&] { return s0->messages.get() != nullptr; }, 5000));
  const auto* got = reinterpret_cast<const uint8_t*>(s0->messages.get()) + 8;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), inbound.size()), inbound);

  // Region to partner: an element queued for the connection is sent at the next exchange.
  const std::string outbound = routed(s0->number, "XYZ", std::string(3000, 'r'));
  lock_area();
  ElementHeader* e = region_get(a_, static_cast<uint32_t>(8 + outbound.size()), 0xD8);
  ASSERT_NE(e, nullptr);
  e->link.clear();
  std::memcpy(reinterpret_cast<uint8_t*>(e) + 8, outbound.data(), outbound.size());
  chain_append<4>(c->base.elements, e);
  unlock_area();
  for (int i = 0; i < 50 && (m = peer.next(3000)) == std::string("\xFE\xFF\xFC", 3); ++i) peer.answer(m);
  EXPECT_EQ(m, outbound);
  ASSERT_TRUE(peer.answer(std::string("\xFE\xFF\xFC", 3)));

  // The link lost while a session has an owner: the owner gets an end record (qualifier 3),
  // and the gateway connects again.
  SessionEntry* s1 = qrv::testing::session_at(c, 1);
  s1->owner_pid.set(static_cast<uint32_t>(getpid()));
  peer.api.drop(peer.connection);
  ASSERT_TRUE(wait_until([&] { return s1->messages.get() != nullptr; }, 5000)) << output();
  const auto* end = reinterpret_cast<const uint8_t*>(s1->messages.get()) + 8;
  EXPECT_EQ(load_be16(end), 9);
  EXPECT_EQ(end[2], 3);
  EXPECT_EQ(end[3], s1->number);
  // The end record was the gateway's own storage, taken and given back (traced, type X'83').
  EXPECT_TRUE(traced(a_, pid_, 0x83, 2, 0xD8));
  EXPECT_TRUE(traced(a_, pid_, 0x83, 4, 0xD8));
  m = peer.next(12000);
  ASSERT_EQ(m.size(), 16u) << output();
  EXPECT_EQ(static_cast<uint8_t>(m[2]), 0xF3);
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// A link coming up starts the in-doubt resolver CVRS while a unit of work waits in doubt in
// the installation's registry, and not otherwise.
TEST_F(GatewayTest, ALinkComingUpStartsTheResolverWhileAUnitIsInDoubt) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  ConnectionEntry* c = qrv::testing::install_connection("PE01", "PEER    ", "PEERALIA", 4, 0);
  ASSERT_NE(c, nullptr);
  c->status = 2;
  std::memcpy(c->protocol, "QKNNAMP ", 8);
  auto resolver_queued = [&] {
    lock_area();
    ElementHeader* e = chain_find<4>(a_->general_queue, [](ElementHeader* h) {
      return std::memcmp(reinterpret_cast<ScheduleRequest*>(h)->transaction, "CVRS", 4) == 0;
    });
    unlock_area();
    return e != nullptr;
  };
  Partner peer;
  ASSERT_TRUE(peer.open());
  start({"/rR1", "/pQKNNAMP"});
  for (const bool in_doubt : {false, true}) {
    SCOPED_TRACE(in_doubt ? "a unit in doubt" : "none in doubt");
    if (in_doubt) {
      // A unit prepared by a process that then ends: in doubt, waiting for PE01's answer.
      ASSERT_EQ(wait_child(fork_child([] {
                             rfh::UnitRequest r;
                             std::memcpy(r.id, "RA      \0\0\0\0\0\0\0\1", 16);
                             std::memcpy(r.partner, "PE01    ", 8);
                             rfh::unit(rfh::kUnitPrepare, &r);
                             return r.status[0] == '0' && r.status[1] == '0' ? 0 : 1;
                           }),
                           20000),
                0);
      // The link lost: the gateway links again.
      peer.api.drop(peer.connection);
    }
    const size_t ups = count_of(output(), "CS1109I");
    std::string m;
    for (int i = 0; i < 50 && (m = peer.next(12000)).size() != 16; ++i) peer.answer(m);
    ASSERT_EQ(m.size(), 16u) << output();
    ASSERT_EQ(static_cast<uint8_t>(m[2]), 0xF3);
    m[2] = '\xF4';
    ASSERT_TRUE(peer.answer(m));
    ASSERT_TRUE(wait_until([&] { return count_of(output(), "CS1109I") > ups; }, 5000)) << output();
    // The resolver is scheduled before the link's message is written.
    EXPECT_EQ(resolver_queued(), in_doubt);
  }
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0) << output();
}

// Two regions, each with its installation and its gateway, linked over QKNTCP on loopback:
// one connection (RA links, RB accepts, whichever starts first), records of up to 39,000
// bytes sent from RA come back byte for byte from RB's echo, and after RA's gateway is killed
// and started again the link is made again and carries.
TEST(TwoRegions, LinkedOverTcpEchoRecords) {
  const uint16_t port_a = free_loopback_port();
  const uint16_t port_b = free_loopback_port();
  char dir_template[] = "/tmp/qkn2rXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string shared = dir_template;
  const std::string stop = shared + "/stop";
  pid_t child = start_echo_region(port_a, port_b, shared);
  ASSERT_GE(child, 0);
  Installation inst("RA");
  RegionParameters p;
  p.region_name = "RA";
  ASSERT_TRUE(inst.create_config());
  RegionFixture fixture(p);
  ASSERT_TRUE(fixture.ok()) << fixture.error();
  ASSERT_TRUE(inst.put_key(fixture.key()));
  RegionArea* a = fixture.area();
  a->region_state = kStateRunning;
  write_tcp_files(inst.zjdir(), port_a, port_b);
  ConnectionEntry* c = define_partner("RB01", "RB      ");
  ASSERT_NE(c, nullptr);
  const std::string out = shared + "/ra.out";
  pid_t gw = spawn_gateway({"/rRA"}, out);
  auto cleanup = [&] {
    std::ofstream(stop) << "stop\n";
    a->region_state = kStateQuiescing2;
    EXPECT_EQ(wait_child(gw, 10000), 0) << read_file(out);
    EXPECT_EQ(wait_child(child, 20000), 0) << read_file(shared + "/rb.out");
  };
  bool up = wait_until([&] { return read_file(out).find("CS1109I Link to RB RB01 is up") != std::string::npos; }, 20000);
  EXPECT_TRUE(up) << read_file(out) << "\n--- RB\n" << read_file(shared + "/rb.out");
  if (up) {
    EXPECT_TRUE(wait_until(
        [&] { return read_file(shared + "/rb.out").find("CS1110I Client RA RA01 accepted") != std::string::npos; },
        5000))
        << read_file(shared + "/rb.out");
    SessionEntry* s = qrv::testing::session_at(c, 0);
    for (size_t size : {100u, 32767u, 39000u}) {
      SCOPED_TRACE(size);
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + size);
      const std::string record = routed(s->number, "ECHO", data);
      queue_record(a, c, record);
      std::string back;
      EXPECT_TRUE(wait_until([&] { return !(back = take_message(a, s)).empty(); }, 10000)) << read_file(out);
      EXPECT_TRUE(back == record) << back.size();
    }
    // RA's gateway killed and started again by hand: the link comes up again and carries.
    kill(gw, SIGKILL);
    waitpid(gw, nullptr, 0);
    gw = spawn_gateway({"/rRA"}, out);
    EXPECT_TRUE(wait_until([&] { return read_file(out).find("CS1109I Link to RB RB01 is up") != std::string::npos; }, 15000))
        << read_file(out) << "\n--- RB\n" << read_file(shared + "/rb.out");
    const std::string record = routed(s->number, "ECHO", "after the restart");
    queue_record(a, c, record);
    std::string back;
    EXPECT_TRUE(wait_until([&] { return !(back = take_message(a, s)).empty(); }, 10000)) << read_file(out);
    EXPECT_EQ(back, record);
  }
  cleanup();
  fs::remove_all(shared);
}

// Named clients of four processes connecting at once through the named-pipe gateway, 1,000
// each, while two more processes connect 1,000 terminal clients each through the TCP
// gateway: the two gateways take ids from the region's one counter at once. Every named
// client is accepted and installed under an id of its own, found under its name afterwards;
// no terminal client's made id is any other's. The named clients ask for no sessions: a
// region names at most 999 sessions.
TEST_F(GatewayTest, ClientsOfTwoGatewaysGetDistinctIds) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  std::ofstream(inst_.zjdir() + "/files/sys/qkntcp.cfg") << "ZJ-R1 = 127.0.0.1:" << free_loopback_port() << "\n";
  const std::string key = inst_.zjdir() + "/files/sys/qkntcp.key";
  std::ofstream(key) << "ZJ-R1 = " << std::string(64, '5') << "\n";
  chmod(key.c_str(), 0600);
  const std::string tcp_out = inst_.zjdir() + "/tcp_gateway.out";
  second_ = spawn_gateway({"/rR1"}, tcp_out);
  start({"/rR1", "/pQKNNAMP"});
  ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000)) << output();
  ASSERT_TRUE(wait_until([&] { return read_file(tcp_out).find("CS1104") != std::string::npos; }, 10000))
      << read_file(tcp_out);
  constexpr int kNamed = 4, kTerminals = 2, kEach = 1000;
  auto name_of = [](int p, int i) {
    char n[9];
    std::snprintf(n, sizeof n, "N%d%04d", p, i);
    std::string s = n;
    s.resize(8, ' ');
    return s;
  };
  const std::string fa = std::string("\xFE\xFF\xFA", 3) + std::string(112, 't');
  std::vector<pid_t> children;
  for (int p = 0; p < kNamed + kTerminals; ++p) {
    const bool named = p < kNamed;
    const std::string ids_file = inst_.zjdir() + "/ids" + std::to_string(p);
    children.push_back(fork_child([&, p, named, ids_file] {
      Partner client;
      client.module = named ? "QKNNAMP" : "QKNTCP";
      if (!client.load()) return 100;
      std::ofstream made(ids_file);
      int refused = 0;
      for (int i = 0; i < kEach; ++i) {
        if (named) {
          std::string got = client.ask("ZJ-R1", std::string("\xFE\xFF\xF3\x00\x00\x00\x00\x00", 8) + name_of(p, i));
          if (got.size() != 16 || static_cast<uint8_t>(got[2]) != 0xF4) ++refused;
        } else {
          std::string got = client.ask("ZJ-R1", fa);
          if (got.size() != 115 || static_cast<uint8_t>(got[2]) != 0xF0) ++refused;
          else made << got.substr(3, 4) << "\n";
        }
      }
      return std::min(refused, 99);
    }));
  }
  for (pid_t child : children) EXPECT_EQ(wait_child(child, 240000), 0) << "connects not accepted";
  std::set<std::string> ids;
  for (int p = 0; p < kNamed; ++p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = name_of(p, i);
      const TmpRequest find = find_entry(kTmpConnectionNames, name);
      ASSERT_EQ(find.result, kTmpDone) << name;
      const auto* e = static_cast<const ConnectionEntry*>(find.entry);
      EXPECT_TRUE(ids.insert(std::string(e->base.id, 4)).second) << name << " " << std::string(e->base.id, 4);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kNamed * kEach));
  for (int p = kNamed; p < kNamed + kTerminals; ++p) {
    std::istringstream in(read_file(inst_.zjdir() + "/ids" + std::to_string(p)));
    std::string id;
    while (std::getline(in, id)) EXPECT_TRUE(ids.insert(id).second) << "terminal " << id;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>((kNamed + kTerminals) * kEach));
  a_->region_state = kStateQuiescing2;
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(wait_child(second_, 10000), 0) << read_file(tcp_out);
  second_ = -1;
}

}  // namespace
}  // namespace qrv::testing_region
