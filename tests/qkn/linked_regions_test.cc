// QRVEQKN1 conversations between task processes of two regions linked over QKNTCP, each in
// its own installation with its daemon (see linked_regions.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/regionbuild/test_support.h"
#include "tests/qkn/linked_regions.h"
#include "tests/qkn/two_regions.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Established TCP connections in the table text `tables` (as /proc/net/tcp writes it) to
// port `port`, from the IPv4 address `local` when one is given (in the table's hex form).
int established(const std::string& tables, uint16_t port, const std::string& local = "") {
  int n = 0;
  std::istringstream in(tables);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, from, to, state;
    f >> slot >> from >> to >> state;
    const size_t colon = to.rfind(':');
    if (state != "01" || colon == std::string::npos || to.find_first_not_of("0123456789ABCDEF:") != std::string::npos)
      continue;
    if (std::stoul(to.substr(colon + 1), nullptr, 16) == port && from.rfind(local, 0) == 0) ++n;
  }
  return n;
}

// Established TCP connections on loopback whose remote port is `port`.
int connections_to(uint16_t port) { return established(file_text("/proc/net/tcp") + file_text("/proc/net/tcp6"), port); }

class LinkedRegions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = pair_.start();
    ASSERT_EQ(why, "");
  }
  void TearDown() override { pair_.stop(); }

  // Waits until RA's link to RB is up and RB accepted it.
  void link_up(std::chrono::milliseconds limit = 20s, size_t times = 1) {
    ASSERT_TRUE(pair_.link_up(limit, times)) << pair_.logs();
  }
  std::string peer(const Region& r, const std::vector<std::string>& args, pid_t* pid = nullptr) {
    return pair_.peer(r, args, pid);
  }
  int ended(pid_t pid, int ms = 30000) { return pair_.ended(pid, ms); }
  std::map<std::string, std::string> sessions(const Region& r) {
    r.use();
    return values(run_program("qkn_peer", {r.key(), "sessions", r.partner + "01"}).output);
  }
  void expect_sessions_free(const Region& r) {
    auto s = sessions(r);
    int seen = 0;
    for (const auto& [name, owner] : s) {
      if (name.rfind("owner_", 0) != 0) continue;
      ++seen;
      EXPECT_EQ(owner, "0") << r.name << " " << name;
    }
    EXPECT_EQ(seen, 4) << r.name;
  }

  LinkedPair pair_;
  Region& ra_ = pair_.ra;
  Region& rb_ = pair_.rb;
  std::vector<pid_t>& peers_ = pair_.peers;
  const uint16_t& port_a_ = pair_.port_a;
  const uint16_t& port_b_ = pair_.port_b;
};

// One link between the two (RA links, RB accepts); records of one and two pieces sent from a
// task process of RA come back byte for byte from RB's task process, whose conversation the
// attach started; RA's function 8 ends RB's receive with 15, and both sessions are free after.
TEST_F(LinkedRegions, ConversationEchoesRecords) {
  pid_t echo = 0, send = 0;
  const std::string echo_out = peer(rb_, {"echo"}, &echo);
  ASSERT_TRUE(eventually([&] { return values(read_file(echo_out)).count("connect") != 0; })) << read_file(echo_out);
  link_up();
  EXPECT_EQ(connections_to(port_b_) + connections_to(port_a_), 1);
  const std::string send_out = peer(ra_, {"send", "RB01", "ECHO", "100", "32767", "32768", "40000", "end"}, &send);
  EXPECT_EQ(ended(send), 0) << read_file(send_out) << ra_.console();
  EXPECT_EQ(ended(echo), 0) << read_file(echo_out) << rb_.console();
  auto s = values(read_file(send_out));
  for (const char* size : {"100", "32767", "32768", "40000"}) EXPECT_EQ(s[std::string("echo_") + size], "ok") << size;
  EXPECT_EQ(s["end_state"], "0");
  EXPECT_EQ(std::stoi(s["session_number"]) % 2, 1) << read_file(send_out);  // the smaller name: odd
  auto e = values(read_file(echo_out));
  EXPECT_EQ(e["kind"], "16");
  EXPECT_EQ(e["transaction"], "ECHO");
  EXPECT_EQ(e["accept_state"], "3");
  EXPECT_EQ(e["accept_tpn"], "ECHO");
  EXPECT_EQ(e["accept_sync"], "1");
  EXPECT_EQ(e["records"], "4");
  EXPECT_EQ(e["ended_rc"], "15");
  expect_sessions_free(ra_);
  expect_sessions_free(rb_);
}

// Two task processes in each region start conversations toward the other at once: all
// complete, RA's on odd sessions and RB's on even ones.
TEST_F(LinkedRegions, CrossingConversationsKeepToTheirParity) {
  std::vector<pid_t> echoes, senders;
  std::vector<std::string> echo_outs, send_outs[2];
  for (Region* r : {&ra_, &rb_}) {
    for (int i = 0; i < 2; ++i) {
      pid_t p = 0;
      echo_outs.push_back(peer(*r, {"echo"}, &p));
      echoes.push_back(p);
    }
  }
  link_up();
  for (int i = 0; i < 2; ++i) {
    pid_t p = 0;
    send_outs[0].push_back(peer(ra_, {"send", "RB01", "ECHO", "100", "5000", "end"}, &p));
    senders.push_back(p);
    send_outs[1].push_back(peer(rb_, {"send", "RA01", "ECHO", "100", "5000", "end"}, &p));
    senders.push_back(p);
  }
  for (pid_t p : senders) EXPECT_EQ(ended(p), 0);
  for (pid_t p : echoes) EXPECT_EQ(ended(p), 0);
  for (int side = 0; side < 2; ++side) {
    for (const std::string& out : send_outs[side]) {
      auto v = values(read_file(out));
      EXPECT_EQ(v["echo_100"], "ok") << read_file(out);
      EXPECT_EQ(v["echo_5000"], "ok") << read_file(out);
      ASSERT_FALSE(v["session_number"].empty()) << read_file(out);
      EXPECT_EQ(std::stoi(v["session_number"]) % 2, side == 0 ? 1 : 0) << read_file(out);
    }
  }
  for (const std::string& out : echo_outs) EXPECT_EQ(values(read_file(out))["ended_rc"], "15") << read_file(out);
}

// RB's gateway killed while RA's task process waits for an answer: its receive ends with 17
// within 2 s. Started again by hand, the gateway links again and a new conversation works.
TEST_F(LinkedRegions, KilledGatewayEndsTheWaitingConversation) {
  pid_t echo = 0, send = 0;
  const std::string echo_out = peer(rb_, {"echo", "1", "mute"}, &echo);
  link_up();
  const std::string send_out = peer(ra_, {"send", "RB01", "ECHO", "wait"}, &send);
  ASSERT_TRUE(eventually([&] { return values(read_file(echo_out)).count("accept_state") != 0; }))
      << read_file(echo_out) << read_file(send_out);
  std::vector<pid_t> gateways = rb_.running("qrvtqkn");
  ASSERT_EQ(gateways.size(), 1u) << rb_.console();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(gateways[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return values(read_file(send_out)).count("wait_rc") != 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  EXPECT_EQ(ended(send, 10000), 0) << read_file(send_out);
  auto v = values(read_file(send_out));
  EXPECT_EQ(v["wait_rc"], "17") << read_file(send_out);
  EXPECT_EQ(v["wait_state"], "0");
  EXPECT_FALSE(v["wait_ms"].empty());
  ::kill(echo, SIGKILL);
  ended(echo);

  // Started again by hand.
  rb_.use();
  const std::string again = rb_.inst->zjdir() + "/qrvtqkn.out";
  pid_t gw = spawn(rb_.inst->zjdir() + "/bin/qrvtqkn", {"/rRB"}, again);
  peers_.push_back(gw);
  ASSERT_TRUE(eventually([&] { return count_of(read_file(again), "CS1110I Client RA RA01 accepted") >= 1; }, 15s))
      << read_file(again) << "\n--- RA\n" << ra_.console();
  const std::string echo2 = peer(rb_, {"echo"}, &echo);
  const std::string send2 = peer(ra_, {"send", "RB01", "ECHO", "100", "end"}, &send);
  EXPECT_EQ(ended(send), 0) << read_file(send2);
  EXPECT_EQ(ended(echo), 0) << read_file(echo2);
  EXPECT_EQ(values(read_file(send2))["echo_100"], "ok") << read_file(send2);
}

// RA shut down and started again: its gateway links again and a conversation works.
TEST_F(LinkedRegions, RestartedRegionLinksAgain) {
  link_up();
  ra_.use();
  const size_t ended_before = count_of(ra_.console(), "CD0130");
  RunResult r = run_program("qrvgrtrm", {"/rRA"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(eventually([&] { return count_of(ra_.console(), "CD0130") > ended_before; })) << ra_.console();
  ASSERT_TRUE(eventually([&] { return ra_.running("qrvtqkn").empty(); })) << ra_.console();
  r = run_program("qrvrem", {"/rRA"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(eventually([&] { return !ra_.key().empty() && ra_.key() != "0"; })) << ra_.console();
  link_up(20s, 2);
  pid_t echo = 0, send = 0;
  const std::string echo_out = peer(rb_, {"echo"}, &echo);
  const std::string send_out = peer(ra_, {"send", "RB01", "ECHO", "100", "40000", "end"}, &send);
  EXPECT_EQ(ended(send), 0) << read_file(send_out);
  EXPECT_EQ(ended(echo), 0) << read_file(echo_out);
  auto v = values(read_file(send_out));
  EXPECT_EQ(v["echo_100"], "ok") << read_file(send_out);
  EXPECT_EQ(v["echo_40000"], "ok") << read_file(send_out);
}

// Conversations ended and started again in a tight loop on the same session: an attach that
// arrives while the partner's task is still finishing the previous one is kept for the
// session and scheduled when it is given back. None is lost.
TEST_F(LinkedRegions, TightLoopOfConversationsLosesNone) {
  pid_t echo = 0, loop = 0;
  const std::string echo_out = peer(rb_, {"echo", "200"}, &echo);
  link_up();
  const std::string loop_out = peer(ra_, {"loop", "RB01", "ECHO", "200"}, &loop);
  EXPECT_EQ(ended(loop, 120000), 0) << read_file(loop_out).substr(0, 2000);
  EXPECT_EQ(ended(echo, 20000), 0) << read_file(echo_out).substr(0, 2000);
  EXPECT_EQ(values(read_file(loop_out))["completed"], "200");
  EXPECT_EQ(count_of(read_file(echo_out), "ended_rc=15"), 200u);
}

// The IPv4 table of the network namespace `netns`.
std::string tcp_table_in(const std::string& netns) {
  return run_program("/usr/sbin/ip", {"netns", "exec", netns, "cat", "/proc/net/tcp"}).output;
}

// Idle, with the gateway traces on, each gateway sends about one poll a second: between 5 and
// 20 each way in 10 s once the link has settled (an answered poll backs off up to 1000 ms).
TEST(LinkedRegionsIdle, AboutOnePollASecondEachWay) {
  LinkedPair pair;
  pair.sit_extra = "TRACE = INTERCOMM,QKN\n";
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.link_up()) << pair.logs();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the back-off reaches its cap
  pid_t watch[2] = {};
  std::string outs[2];
  int i = 0;
  for (Region* r : {&pair.ra, &pair.rb}) outs[i] = pair.peer(*r, {"polls", "10"}, &watch[i]), ++i;
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(pair.ended(watch[k]), 0) << read_file(outs[k]);
    const std::string n = values(read_file(outs[k]))["polls_sent"];
    ASSERT_FALSE(n.empty()) << read_file(outs[k]);
    EXPECT_GE(std::stoi(n), 5) << (k == 0 ? "RA" : "RB");
    ::testing::Test::RecordProperty(k == 0 ? "polls_ra" : "polls_rb", n);
    EXPECT_LE(std::stoi(n), 20) << (k == 0 ? "RA" : "RB");
  }
}

// The two regions as two hosts: each daemon in a network namespace of its own, the two
// joined by a veth pair, the maps naming the veth addresses. Needs root (CAP_SYS_ADMIN);
// skipped where namespaces cannot be made. The namespaces go in every path.
class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(::getpid());
    ns_[0] = "qrvA" + id;
    ns_[1] = "qrvB" + id;
    veth_[0] = "qva" + id;
    veth_[1] = "qvb" + id;
    RunResult r = run_program("/usr/sbin/ip", {"netns", "add", ns_[0]});
    if (r.exit_code != 0) {
      GTEST_SKIP() << "network namespaces cannot be made here (root with CAP_SYS_ADMIN and iproute2 "
                      "are needed): "
                   << r.output;
    }
    made_ = 1;
    ASSERT_EQ(run_program("/usr/sbin/ip", {"netns", "add", ns_[1]}).exit_code, 0);
    made_ = 2;
    const std::string hosts[2] = {"10.77.0.1", "10.77.0.2"};
    const std::string link = "ip link add " + veth_[0] + " type veth peer name " + veth_[1];
    RunResult v = run_shell(link);
    ASSERT_EQ(v.exit_code, 0) << v.output;
    for (int i = 0; i < 2; ++i) {
      const std::string in = "ip -n " + ns_[i] + " ";
      RunResult step = run_shell("ip link set " + veth_[i] + " netns " + ns_[i] + " && " + in + "addr add " + hosts[i] +
                                 "/24 dev " + veth_[i] + " && " + in + "link set " + veth_[i] + " up && " + in +
                                 "link set lo up");
      ASSERT_EQ(step.exit_code, 0) << step.output;
    }
    pair_.ra.netns = ns_[0];
    pair_.ra.host = hosts[0];
    pair_.rb.netns = ns_[1];
    pair_.rb.host = hosts[1];
    ASSERT_EQ(pair_.start(), "");
  }
  void TearDown() override {
    pair_.stop();
    if (made_ > 0) run_shell("ip link del " + veth_[0] + " 2>/dev/null");  // still here when a step failed
    for (int i = 0; i < made_; ++i) run_program("/usr/sbin/ip", {"netns", "del", ns_[i]});
  }

  LinkedPair pair_;
  std::string ns_[2], veth_[2];
  int made_ = 0;
};

// Linked across the veth pair: one connection from B's address to A's port, and records of
// one and of two pieces echoed between task processes of the two regions.
TEST_F(TwoHosts, ConversationAcrossTwoNetworkNamespaces) {
  Region& ra = pair_.ra;
  Region& rb = pair_.rb;
  pid_t echo = 0, send = 0;
  const std::string echo_out = pair_.peer(rb, {"echo"}, &echo);
  ASSERT_TRUE(pair_.link_up()) << pair_.logs();
  // RA (the smaller name) links: its connection runs from A's address to B's port.
  EXPECT_EQ(established(tcp_table_in(ns_[0]), pair_.port_b, "01004D0A:"), 1) << pair_.logs();
  const std::string send_out = pair_.peer(ra, {"send", "RB01", "ECHO", "100", "32768", "40000", "end"}, &send);
  EXPECT_EQ(pair_.ended(send), 0) << read_file(send_out) << ra.console();
  EXPECT_EQ(pair_.ended(echo), 0) << read_file(echo_out) << rb.console();
  auto v = values(read_file(send_out));
  for (const char* size : {"100", "32768", "40000"}) EXPECT_EQ(v[std::string("echo_") + size], "ok") << size;
}

}  // namespace
}  // namespace qrv::testing_region
