// Dispatch of scheduled transactions to N real task processes on a region built by the
// fixture. A batch schedules M starts of an empty transaction (its program adds 1 to a
// counter in a shared page); it is done when the counter reaches M and every task process's
// transaction id (process control block +0x28) is clear again, which happens only after the
// task's syncpoint. Timing starts once every task process waits for work; the region-global
// process's block is not counted as one. Reported: transactions per second, the ratio to one
// process, the bare KJ_SCHD rate of the driver and the processor count.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/taskproc/task_region.h"

namespace qrv::bench {
namespace {

constexpr int kBatch = 2000;

void BM_TaskDispatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RegionFixture fx;
  if (!fx.ok()) {
    state.SkipWithError(fx.error().c_str());
    return;
  }
  define_transaction("BNCH", "BENCHPRG");
  fx.area()->region_state = kStateNotStarted;
  Installation in;
  if (!make_installation(&in, fx.key()) || !start_processes(&in, n)) {
    state.SkipWithError("cannot start the task processes");
    stop_processes(&in);
    return;
  }
  if (!wait_until_waiting(fx.area(), n)) {
    state.SkipWithError("the task processes did not start");
    stop_processes(&in);
    return;
  }
  double schd_seconds = 0;
  int64_t done = 0;
  for (auto _ : state) {
    schd_seconds += run_batch(fx.area(), &in, "BNCH", kBatch, n);
    done += kBatch;
  }
  stop_processes(&in);
  state.SetItemsProcessed(done);
  state.counters["tps"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["schd_per_s"] = schd_seconds > 0 ? done / schd_seconds : 0;
  state.counters["cpus"] = std::thread::hardware_concurrency();
  state.counters["processes"] = n;
}

BENCHMARK(BM_TaskDispatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qrv::bench

int main(int argc, char** argv) { return qrv::bench::run_with_scaling(argc, argv); }
