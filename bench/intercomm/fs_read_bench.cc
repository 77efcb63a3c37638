// A keyed READ of a record of another region against the same READ made locally, on the file
// control benchmark's file: 100,000 records of 100 bytes under 16-byte keys, random keys. Two
// installations, each under its daemon with real task processes (tests/qkn/linked_regions.h),
// linked over QKNTCP and over APPC; RB holds the file. The program FSREAD (mods/FSREAD.cc)
// times each of its 2,000 reads:
//   RemoteReadQkn   (a) a task of RA reading BENCHQ, defined remote to RB01: file control,
//                   KJXFILEX, QRVEQKN1, the two gateways, RB's mirror reading the file
//   RemoteReadAppc  (b) the same over APPC (BENCHA, system RBAP): QRVEAPPC, TLS on loopback,
//                   RB's attach manager, the mirror
//   LocalRead       (c) a task of RB reading the file locally (BENCHKS)
// Each reports the median and 99th percentile of one read; the last lines the ratios of the
// medians, (a)/(c) and (b)/(c) (target: (a) and (b) medians at most 10 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "resource/filectl/testing/file_bench.h"
#include "tests/qkn/linked_regions.h"
#include "tests/region/daemon_region.h"

namespace {

using namespace qrv;
using namespace qrv::testing_region;

constexpr int kRecords = 100000;
constexpr uint16_t kLength = 100;
constexpr int kReads = 2000;  // FSREAD's timed reads

std::string key_of(int i) {
  char k[32];
  std::snprintf(k, sizeof k, "KEY%013d", i);
  return k;
}

std::string file_definition(const std::string& name, const std::string& where) {
  return "[FILE " + name + " G]\n" + where + "\nORGANISATION = KSDS\nRECORDSIZE = 100\nMINSIZE = 100\n" +
         "KEYLENGTH = 16\nKEYPOSITION = 1\n";
}

// Both regions, started once for all three benchmarks.
struct Pair {
  LinkedPair pair;
  std::string error;
  Pair() {
    const std::string data = pair.inst_b.zjdir() + "/benchks.dat";
    error = fc::testing::write_keyed_file(data, kRecords, kLength, 16, key_of);
    if (!error.empty()) return;
    pair.tasks = 2;
    pair.programs = "fsbenchmods";
    pair.appc = true;
    const std::string program = "[PROGRAM FSREAD G]\n";
    pair.definitions["RA"] = program + "[TRANSACTION FSRQ G]\nPROGRAM = FSREAD\n[TRANSACTION FSRA G]\nPROGRAM = FSREAD\n" +
                             file_definition("BENCHQ", "REMOTESYSTEM = RB01") +
                             file_definition("BENCHA", "REMOTESYSTEM = RBAP");
    pair.definitions["RB"] = program + "[TRANSACTION FSRL G]\nPROGRAM = FSREAD\n";
    for (const char* name : {"BENCHQ", "BENCHA", "BENCHKS"})
      pair.definitions["RB"] += file_definition(name, "DSNAME = " + data);
    error = pair.start();
    if (error.empty() && !pair.link_up()) error = "the link did not come up";
    if (error.empty() &&
        !eventually([&] { return std::filesystem::exists(pair.inst_b.zjdir() + "/run/appc.sock"); }))
      error = "RB's attach manager did not start";
  }
};
Pair& regions() {
  static Pair* p = new Pair;
  return *p;
}

std::map<std::string, double> g_median_us;

// Runs transaction `tran` of region `r`; each read's time from FSREAD's output.
void reads_of(benchmark::State& state, Region& r, const char* tran) {
  Pair& p = regions();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const std::string out = r.inst->zjdir() + "/fsread_" + tran + ".out";
  start_transaction(static_cast<uint32_t>(std::stoul(r.key())), tran);
  if (!eventually([&] { return std::filesystem::exists(out); }, std::chrono::seconds(240)))
    return state.SkipWithError(("no output of " + std::string(tran) + "\n" + p.pair.logs()).c_str());
  std::vector<double> us;
  std::istringstream lines(read_file(out));
  std::string last;
  for (std::string line; std::getline(lines, line); last = line)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) us.push_back(std::stod(line) / 1e3);
  if (last != "done" || us.size() != kReads) return state.SkipWithError((std::string(tran) + ": " + last).c_str());
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(us[i++] / 1e6);
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  g_median_us[tran] = us[us.size() / 2];
}

void BM_RemoteReadQkn(benchmark::State& state) { reads_of(state, regions().pair.ra, "FSRQ"); }
void BM_RemoteReadAppc(benchmark::State& state) { reads_of(state, regions().pair.ra, "FSRA"); }
void BM_LocalRead(benchmark::State& state) { reads_of(state, regions().pair.rb, "FSRL"); }
BENCHMARK(BM_RemoteReadQkn)->Iterations(kReads)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteReadAppc)->Iterations(kReads)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalRead)->Iterations(kReads)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double c = g_median_us["FSRL"];
  for (const auto& [what, tran] : {std::pair<const char*, const char*>{"(a) QKN", "FSRQ"}, {"(b) APPC", "FSRA"}}) {
    auto m = g_median_us.find(tran);
    if (m != g_median_us.end() && c > 0)
      std::printf("%s / (c) local, medians: %.1f us / %.1f us = %.1f (target: median at most 10000 us)\n", what,
                  m->second, c, m->second / c);
  }
  regions().pair.stop();
  return 0;
}
