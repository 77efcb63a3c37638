// Interval control in one process, traces off:
//   StartImmediate: an immediate start without data from an application program in a harness
//     task (the command frame, the transaction lookup, the schedule request, KJ_SCHD).
//   ScheduleRequest: KJ_SCHD of the same 52-byte request from the same process.
// The requests land on the region's general queue (no task process takes them); both drain
// it every 1000 starts outside the timing. The last line gives the ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "bench/ratio_reporter.h"
#include "global/lock.h"
#include "global/records/schedule_request.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"
#include "task/testing/harness.h"

namespace {

using namespace qrv;

std::function<void(vosk::Program&)> g_body;
void trampoline(vosk::Program* p) {
  if (g_body) g_body(*p);
}

struct Fixture {
  std::string dir;
  std::unique_ptr<TaskHarness> h;
  std::string error;
  CallPin pins[2];

  Fixture() {
    char tmpl[] = "/tmp/interval_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* v : {"ZJDIR", "ZJRDTP", "ZJFILEP"}) ::setenv(v, dir.c_str(), 1);
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/qmods").c_str(), 1);
    h = std::make_unique<TaskHarness>();
    if (!h->ok()) {
      error = h->error();
      return;
    }
    const char* modules[2][2] = {{"qrveexin", "QRVEEXIN"}, {"qrvesche", "QRVESCHE"}};
    for (int i = 0; i < 2; ++i) {
      if (!loader().load(modules[i][0]).ok() || !loader().enter(modules[i][1], &pins[i]).ok()) {
        error = modules[i][0];
        return;
      }
      reinterpret_cast<int32_t (*)(ExecVector*)>(pins[i].address())(&h->vector());
    }
    h->define_program("QPROG");
    h->define_transaction("BNCH", "QPROG");
    h->vector().anchor->kj_schd = schedule_service;
    set_program_hook(reinterpret_cast<void (*)(void*)>(&trampoline));
    RegionArea* a = h->region().area();
    a->command_trace = a->schedule_trace = a->storage_trace = a->participant_trace = 0;
  }
  void run(std::function<void(vosk::Program&)> body) {
    g_body = std::move(body);
    h->run("QPROG");
    g_body = nullptr;
  }
  // The scheduled requests released.
  void drain() {
    RegionArea* a = h->region().area();
    lock_area();
    while (ElementHeader* e = a->general_queue.get()) {
      region_release_from_chain<4>(a, a->general_queue, e);
    }
    unlock_area();
  }
};
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

template <typename F>
void timed(benchmark::State& state, Fixture& f, F&& once) {
  long n = 0;
  for (auto _ : state) {
    if (!once()) return state.SkipWithError("start failed");
    if (++n % 1000 == 0) {
      state.PauseTiming();
      f.drain();
      state.ResumeTiming();
    }
  }
  f.drain();
}

void BM_StartImmediate(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  f.run([&](vosk::Program& p) {
    timed(state, f, [&] {
      vosk_start(p.raw(), "BNCH", 0, 1, 0, "BENCHREQ", nullptr, 0, nullptr, nullptr, nullptr,
                 nullptr, nullptr, 0);
      return vosk::resp(p.eib()) == 0;
    });
  });
}
BENCHMARK(BM_StartImmediate);

void BM_ScheduleRequest(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  ScheduleRequest r{};
  std::memcpy(r.transaction, "BNCH", 4);
  std::memcpy(r.request_id, "BENCHREQ", 8);
  timed(state, f, [&] {
    ScheduleRequest copy = r;
    return f.h->vector().anchor->kj_schd(&copy) == 0;
  });
}
BENCHMARK(BM_ScheduleRequest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qrv::bench::RatioReporter reporter;
  reporter.add("BM_StartImmediate", "BM_ScheduleRequest", "start / KJ_SCHD (target 1.5 at most)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
