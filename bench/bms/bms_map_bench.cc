// Cost of BMS map commands in a task process of the harness, traces off, against the bare
// work underneath. The map is 24 x 80 and extended, 12 named fields and 6 constants, in a
// load module on disk.
//
//   send_map      send map with map and data into the page queue (a KJXPGQWR that returns
//                 at once): map lookup with the replacement check, build, the stored page
//                 obtained and freed
//   receive_map   receive map from an area holding the 12 fields
//   bare          the reader's three preads from the same file, a copy of the stream block
//                 into a 10000-byte buffer, one malloc/free of the page size
//
// At the end (a) / bare and (b) / bare are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "platform/loader/loader.h"
#include "task/testing/harness.h"
#include "terminal/qrvebms/testing/mst_writer.h"

namespace qrv {
namespace {

using namespace qrv::bms::testing;

MapSpec bench_map() {
  MapSpec m;
  m.name = "BENCH";
  m.mode = 'X';
  m.colour = 'Y';
  m.highlight = 'Y';
  for (uint8_t i = 0; i < 6; ++i) m.constants.push_back({static_cast<uint8_t>(i * 3), 1, "Label " + std::to_string(i)});
  for (uint8_t i = 0; i < 12; ++i) {
    m.fields.push_back({static_cast<uint8_t>(1 + i), 20, 30, kUnprotected, "", 2, 0xF2, 0xF4});
  }
  return m;
}

struct Rig {
  std::string dir;
  std::vector<uint8_t> file;
  TaskHarness* h = nullptr;
  ArgListEntry bmsap = nullptr;
  std::string error;
  Rig() {
    char d[] = "/tmp/qrvbmsbenchXXXXXX";
    dir = mkdtemp(d);
    ::setenv("ZJMAPP", dir.c_str(), 1);
    file = write_mapset({bench_map()});
    FILE* f = std::fopen((dir + "/BENCH.MST").c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    h = new TaskHarness();
    if (!h->ok()) { error = h->error(); return; }
    LoadStatus st = loader().load("qrvebms");
    CallPin pin;
    if (st.ok()) st = loader().enter("QRVEBMS", &pin);
    if (!st.ok()) { error = st.text; return; }
    reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&h->vector());
    h->start_task();
    h->region().area()->command_trace = 0;
    h->vector().slots[static_cast<int>(Slot::Pgqwr)] =
        reinterpret_cast<vosk_proc>(+[]() -> int32_t { return 0; });
    reinterpret_cast<NoArgEntry>(h->vector().slots[static_cast<int>(Slot::Bmsti)])();
    bmsap = reinterpret_cast<ArgListEntry>(h->vector().slots[static_cast<int>(Slot::Bmsap)]);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_SendMap(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) { state.SkipWithError(r.error.c_str()); return; }
  Symbolic sym(bench_map());
  for (size_t i = 0; i < 12; ++i) sym.set(i, "value " + std::to_string(i));
  char map[8] = "BENCH  ", set[8] = "BENCH  ";
  vosk_arg0 a0{};
  vosk_set_be16(a0.fn, 0x1804);
  a0.opt[0] = 0xD0;  // arguments 1, 2, 4
  a0.opt[5] = 0x40;  // page queue
  void* list[17] = {&a0, map, set, nullptr, sym.data()};
  for (auto _ : state) {
    r.bmsap(list);
    if (vosk_be32(r.h->eib().eibresp) != 0) { state.SkipWithError("send map failed"); break; }
  }
}

void BM_ReceiveMap(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) { state.SkipWithError(r.error.c_str()); return; }
  Symbolic sym(bench_map());
  std::string area;
  for (int i = 0; i < 12; ++i) {
    uint8_t a[2];
    ds::encode_address(static_cast<uint32_t>((1 + i) * 80 + 21), a);
    area += "\x11" + std::string(reinterpret_cast<char*>(a), 2) + "typed " + std::to_string(i);
  }
  uint8_t len[2];
  vosk_set_be16(len, static_cast<uint16_t>(area.size()));
  char map[8] = "BENCH  ", set[8] = "BENCH  ";
  vosk_arg0 a0{};
  vosk_set_be16(a0.fn, 0x1802);
  a0.opt[0] = 0xF8;  // arguments 1 to 5
  void* list[17] = {&a0, map, set, sym.data(), area.data(), len};
  for (auto _ : state) {
    r.bmsap(list);
    if (vosk_be32(r.h->eib().eibresp) != 0) { state.SkipWithError("receive map failed"); break; }
  }
}

void BM_Bare(benchmark::State& state) {
  Rig& r = rig();
  const int fd = open((r.dir + "/BENCH.MST").c_str(), O_RDONLY);
  const uint32_t at = map_offset(r.file, 0);
  const uint32_t fields = 12 * 18;
  const uint32_t block = static_cast<uint32_t>(r.file.size()) - at - 34 - fields;
  static uint8_t header[34], table[9002], stream[10004], buffer[10000];
  for (auto _ : state) {
    if (pread(fd, header, 34, at) != 34) break;
    if (pread(fd, table, fields, at + 34) != static_cast<ssize_t>(fields)) break;
    if (pread(fd, stream, block, at + 34 + fields) != static_cast<ssize_t>(block)) break;
    std::memcpy(buffer, stream + 4, block - 4);
    void* p = std::malloc(block + 16);
    benchmark::DoNotOptimize(p);
    std::free(p);
    benchmark::ClobberMemory();
  }
  close(fd);
}

BENCHMARK(BM_SendMap);
BENCHMARK(BM_ReceiveMap);
BENCHMARK(BM_Bare);

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double bare = ns_["BM_Bare"];
    if (bare > 0) {
      std::printf("send_map / bare:    %.2f\n", ns_["BM_SendMap"] / bare);
      std::printf("receive_map / bare: %.2f\n", ns_["BM_ReceiveMap"] / bare);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace qrv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qrv::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::filesystem::remove_all(qrv::rig().dir);
  benchmark::Shutdown();
  return 0;
}
