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

// Established TCP connections on loopback whose remote port is `port`.
int connections_to(uint16_t port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(file_text(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      size_t colon = remote.rfind(':');
      if (state == "01" && colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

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

}  // namespace
}  // namespace qrv::testing_region
