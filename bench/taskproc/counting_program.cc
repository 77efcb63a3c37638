// BENCHPRG: adds 1 to the benchmark counter and returns. The program of the dispatch
// benchmark's empty transaction.
#include "api/vosk.hpp"
#include "bench/taskproc/bench_counter.h"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t BENCHPRG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  if (auto* counter = qrv::bench::bench_counter()) counter->fetch_add(1);
  return 0;
}
