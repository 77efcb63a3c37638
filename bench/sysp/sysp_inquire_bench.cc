// A file inquiry by name against the installed-resource find under it, in one process, on a
// region with 1,000 installed files, traces off.
//   FileInquiry: X'4C02' with options 77, 143, 170, 172 and 234, issued by an application
//   program in a harness task: the application interface, KJXSYSPG, the look-up, the walk.
//   BareFind: KJ_TMP function 3, operation 3 (which takes the global lock), and the five
//   fields read from the entry.
// The last line gives the ratio of the two.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "global/records/file_definition.h"
#include "global/tmp/tables.h"
#include "task/testing/harness.h"

namespace {

using namespace qrv;

constexpr int kFiles = 1000;

// Gives exactly eight characters for 0 to 9999 (7 becomes "FILE0007"), which the 8-byte copies
// below rely on; 10000 would give nine and be cut to "FILE1000", a duplicate.
std::string name_of(int i) {
  char n[16];
  std::snprintf(n, sizeof n, "FILE%04d", i);
  return n;
}

// The fixed seed gives both benchmarks the same sequence of names, and building it ahead keeps the
// formatting out of the timed loops. The size is a power of two, so that "& 4095" wraps the index:
// 4096 becomes 0.
std::vector<std::string> random_names() {
  std::vector<std::string> names;
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) names.push_back(name_of(static_cast<int>(rng() % kFiles)));
  return names;
}

// The body of the current benchmark. The trampoline is a plain function, whose address can be
// passed as text, which a capturing lambda does not offer.
std::function<void(vosk::Program&)> g_body;
void trampoline(vosk::Program* p) {
  if (g_body) g_body(*p);
}

// The region and its files, set up once for both benchmarks. A failure is left in error, and each
// benchmark then skips with that text.
struct Fixture {
  std::unique_ptr<TaskHarness> h;
  std::string error;

  Fixture() {
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/fcmods").c_str(), 1);
    h = std::make_unique<TaskHarness>();
    if (!h->ok()) {
      error = h->error();
      return;
    }
    if (!h->use_system_programming()) {
      error = "qrvesysp";
      return;
    }
    for (int i = 0; i < kFiles; ++i) {
      FileDefinition d{};
      d.header.type = kTypeFileDefinition;
      std::memcpy(d.name, name_of(i).data(), 8);
      d.kind = i % 3;
      d.open_state = kFileClosed;
      d.record_length.set(100);
      TmpRequest r{};
      r.function = kTmpFiles;
      r.operation = kOpAdd;
      r.entry = &d;
      h->vector().anchor->kj_tmp(&r);
      // One failed add marks the whole fixture, so no time is taken over an incomplete set of
      // files.
      if (r.result != kTmpDone) error = "file add";
    }
    h->define_program("FCPROG");
    char hook[32];
    std::snprintf(hook, sizeof hook, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&trampoline)));
    ::setenv("FC_HOOK", hook, 1);
    // Switched off after the set-up and before either benchmark's timed loop.
    RegionArea* a = h->region().area();
    a->command_trace = 0;
    a->request_trace = 0;
    a->storage_trace = 0;
    a->table_trace = 0;
  }
};

Fixture& fixture() {
  // Never deleted, so the harness is still there when main uses it after the benchmarks.
  static Fixture* f = new Fixture;
  return *f;
}

void BM_FileInquiry(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::vector<std::string> names = random_names();
  // The timed loop runs inside the program, so starting and ending the task stay outside the
  // measurement. The lambda refers to this function's locals and is therefore dropped once the run
  // is over.
  g_body = [&](vosk::Program& p) {
    uint8_t v77[4], v143[4], v170[4], v172[2], v234[4];
    // Five options and the end marker.
    vosk_option list[6];
    vosk_option_at(&list[0], 77, v77);
    vosk_option_at(&list[1], 143, v143);
    vosk_option_at(&list[2], 170, v170);
    vosk_option_at(&list[3], 172, v172);
    vosk_option_at(&list[4], 234, v234);
    vosk_option_end(&list[5]);
    std::string name = names[0];
    size_t i = 0;
    for (auto _ : state) {
      std::memcpy(name.data(), names[i++ & 4095].data(), 8);
      vosk_system(p.raw(), 0x4C02, name.data(), list, nullptr, 0);
      if (vosk::resp(p.eib()) != 0) state.SkipWithError("inquiry failed");
      benchmark::DoNotOptimize(v234);
    }
  };
  static uint32_t task = 0;
  // The library may call this function several times while it settles the iteration count; each
  // call's task gets the next number: 1, 2, 3.
  f.h->block().task_number = ++task;
  f.h->run("FCPROG");
  g_body = nullptr;
}
BENCHMARK(BM_FileInquiry);

void BM_BareFind(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::vector<std::string> names = random_names();
  GlobalRequestAnchor* anchor = f.h->vector().anchor;
  size_t i = 0;
  for (auto _ : state) {
    TmpRequest r{};
    std::memcpy(r.key, names[i++ & 4095].data(), 8);
    r.function = kTmpFiles;
    r.operation = kOpFind;
    r.key_class = kKeyClass1;
    anchor->kj_tmp(&r);
    const auto* d = static_cast<const FileDefinition*>(r.entry);
    if (r.result != kTmpDone || d == nullptr) state.SkipWithError("find failed");
    // Adding the fields up and handing the sum to DoNotOptimize keeps the compiler from dropping
    // the reads.
    uint32_t sum = d->enable_state + d->open_state + d->record_format + d->record_length.get() + d->kind;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BareFind);

// Console output plus the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A later run under the same name replaces the earlier time.
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto a = ns_.find("BM_FileInquiry"), b = ns_.find("BM_BareFind");
    // Without both times, as when a filter leaves one benchmark out, no ratio is printed. Times of
    // 900 and 300 would give 3.00.
    if (a != ns_.end() && b != ns_.end() && b->second > 0) {
      std::printf("file inquiry / bare find: %.2f (target at most 3)\n", a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (fixture().h != nullptr && fixture().h->vector().anchor != nullptr) {
    tmp::release_process_files(fixture().h->vector().anchor);
  }
  return 0;
}
