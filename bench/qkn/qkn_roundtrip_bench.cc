// Round trips of a 100-byte message on loopback, median and 99th percentile printed at the end:
// (a) a 100-byte record sent with QRVEQKN1 function 2 by a task process (qkn_peer) of region
//     RA, carried by the two regions' gateways over QKNTCP to a task process of region RB that
//     echoes it; both regions started by their daemons as the README links them. The task
//     process times each round trip; the benchmark reports its times (manual time);
// (a') a routed record queued for region RA's gateway, carried over the QKNTCP link to region
//     RB's gateway, echoed by RB from its session and carried back to RA's session (the
//     gateways alone, no task process);
// (b) the same 100 bytes ping-ponged between two processes directly over the QKNTCP vector
//     (TLS 1.3 with a pre-shared key; the handshake outside the timed loop). The child serves
//     "ZJ-BB" and echoes; the parent connects as a terminal client.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outside/qkn/qkn.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"
#include "tests/qkn/linked_regions.h"
#include "tests/qkn/two_regions.h"

namespace {

using namespace qrv;
using namespace qrv::qkn;

std::vector<double> g_us;       // (b) round trips in microseconds
std::vector<double> g_link_us;  // (a')
std::vector<double> g_task_us;  // (a)

int32_t complete(const QknApi& api, uint32_t token) {
  for (;;) {
    int32_t r = api.test(token);
    if (r != kPending) return r;
    api.wait(50);
  }
}

void BM_QkntcpRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/qkn_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp");
  std::string root = tmpl;
  setenv("ZJDIR", root.c_str(), 1);
  std::filesystem::create_directories(root + "/files/sys");
  std::ofstream(root + "/files/sys/qkntcp.cfg") << "ZJ-BB = 127.0.0.1:" << free_loopback_port() << "\n";
  std::string key = root + "/files/sys/qkntcp.key";
  std::ofstream(key) << "ZJ-BB = " << std::string(64, '7') << "\n";
  chmod(key.c_str(), 0600);
  QknBlock block{};
  int32_t rc = 0;
  if (!call_by_name("QKNTCP", &rc, &block).ok() || !has_signature(block))
    return state.SkipWithError("QKNTCP not loaded");
  QknApi api = api_of(block);
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    uint32_t server = 0;
    if (api.open_server("ZJ-BB", &server, 0) != 0) _exit(1);
    (void)!write(ready[1], "r", 1);
    std::vector<char> buf(40000);
    for (;;) {
      uint32_t conn = 0, len = 0, token = 0;
      if (api.receive_any(server, &conn, buf.data(), 40000, &len, &token, 0) != 0) _exit(2);
      if (complete(api, token) != 0) continue;
      api.send(conn, buf.data(), len, nullptr, 0);
    }
  }
  char ch;
  (void)!read(ready[0], &ch, 1);
  uint32_t conn = 0, token = 0;
  if (api.connect("ZJ-BB", "", &conn, &token, 0) != 0 || complete(api, token) != 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return state.SkipWithError("connect");
  }
  char out[100], in[100];
  std::fill(out, out + sizeof out, 'x');
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint32_t len = 0;
    if (api.send(conn, out, sizeof out, nullptr, 0) != 0 ||
        api.receive(conn, in, sizeof in, &len, nullptr, 0) != 0 || len != sizeof out) {
      state.SkipWithError("round trip failed");
      break;
    }
    g_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  api.drop(conn);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_QkntcpRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_GatewayLinkRoundTrip(benchmark::State& state) {
  using namespace qrv::testing_region;
  const uint16_t port_a = free_loopback_port();
  const uint16_t port_b = free_loopback_port();
  char tmpl[] = "/tmp/qkn_link_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp");
  const std::string shared = tmpl;
  pid_t child = start_echo_region(port_a, port_b, shared);
  {
    Installation inst("RA");
    RegionParameters p;
    p.region_name = "RA";
    if (!inst.create_config()) return state.SkipWithError("configuration");
    RegionFixture fixture(p);
    if (!fixture.ok() || !inst.put_key(fixture.key())) return state.SkipWithError("region");
    RegionArea* a = fixture.area();
    a->region_state = kStateRunning;
    write_tcp_files(inst.zjdir(), port_a, port_b);
    ConnectionEntry* c = define_partner("RB01", "RB      ");
    const std::string out = shared + "/ra.out";
    pid_t gw = spawn_gateway({"/rRA"}, out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(out).find("CS1109") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      usleep(10000);
    if (read_file(out).find("CS1109") == std::string::npos) {
      state.SkipWithError("link not up");
    } else {
      SessionEntry* s = qrv::testing::session_at(c, 0);
      const std::string record = routed(s->number, "ECHO", std::string(100 - 9, 'e'));
      for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        queue_record(a, c, record);
        std::string back;
        while ((back = take_message(a, s)).empty()) {
          if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) break;
          usleep(20);
        }
        if (back != record) {
          state.SkipWithError("record lost");
          break;
        }
        g_link_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    }
    std::ofstream(shared + "/stop") << "stop\n";
    a->region_state = kStateQuiescing2;
    wait_child(gw, 10000);
  }
  wait_child(child, 20000);
  std::filesystem::remove_all(shared);
}
BENCHMARK(BM_GatewayLinkRoundTrip)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_TaskConversationRoundTrip(benchmark::State& state) {
  using namespace qrv::testing_region;
  constexpr int kTrips = 500;
  LinkedPair pair;
  if (std::string why = pair.start(); !why.empty()) return state.SkipWithError(why.c_str());
  pid_t echo = 0, timer = 0;
  pair.peer(pair.rb, {"echo"}, &echo);
  if (!pair.link_up()) return state.SkipWithError("link not up");
  const std::string out = pair.peer(pair.ra, {"time", "RB01", "ECHO", std::to_string(kTrips)}, &timer);
  if (pair.ended(timer, 120000) != 0 || pair.ended(echo, 20000) != 0) return state.SkipWithError("conversation failed");
  std::vector<double> ns;
  std::istringstream lines(read_file(out));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("rt_ns=", 0) == 0) ns.push_back(std::stod(line.substr(6)));
  if (ns.size() != kTrips) return state.SkipWithError("round trips missing");
  size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(ns[i] / 1e9);
    g_task_us.push_back(ns[i] / 1e3);
    ++i;
  }
}
BENCHMARK(BM_TaskConversationRoundTrip)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!g_task_us.empty()) {
    std::sort(g_task_us.begin(), g_task_us.end());
    std::printf("(a) 100-byte record with QRVEQKN1 between task processes of two linked regions: median %.1f us, 99th percentile %.1f us (%zu samples)\n",
                g_task_us[g_task_us.size() / 2], g_task_us[g_task_us.size() * 99 / 100], g_task_us.size());
  }
  if (!g_link_us.empty()) {
    std::sort(g_link_us.begin(), g_link_us.end());
    std::printf("(a') 100-byte record through two gateways linked over QKNTCP: median %.1f us, 99th percentile %.1f us (%zu samples)\n",
                g_link_us[g_link_us.size() / 2], g_link_us[g_link_us.size() * 99 / 100], g_link_us.size());
  }
  if (!g_us.empty()) {
    std::sort(g_us.begin(), g_us.end());
    std::printf("(b) QKNTCP 100-byte round trip: median %.1f us, 99th percentile %.1f us (%zu samples)\n",
                g_us[g_us.size() / 2], g_us[g_us.size() * 99 / 100], g_us.size());
  }
  benchmark::Shutdown();
  return 0;
}
