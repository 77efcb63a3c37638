// A 100-byte message ping-ponged between two processes directly over the QKNTCP vector on
// loopback (TLS 1.3 with a pre-shared key; the handshake outside the timed loop). The child
// serves "ZJ-BB" and echoes; the parent connects as a terminal client. Median and 99th
// percentile of the round trip are printed at the end.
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
#include <string>
#include <vector>

#include "outside/qkn/qkn.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"

namespace {

using namespace qrv;
using namespace qrv::qkn;

std::vector<double> g_us;  // round trips in microseconds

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!g_us.empty()) {
    std::sort(g_us.begin(), g_us.end());
    std::printf("QKNTCP 100-byte round trip: median %.1f us, 99th percentile %.1f us (%zu samples)\n",
                g_us[g_us.size() / 2], g_us[g_us.size() * 99 / 100], g_us.size());
  }
  benchmark::Shutdown();
  return 0;
}
