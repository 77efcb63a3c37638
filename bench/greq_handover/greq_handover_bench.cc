// Cost of a hand-over round trip between a terminal side and a task process (two processes
// on a fixture region, traces off, 20-byte streams), against a bare ping-pong of the same
// two processes on the platform's RAM semaphores (spin, then futex wait).
//
//   handover_4_6/...   the terminal side's request 4 until it returns; the task takes the
//                      element with request 3 and answers with request 6.
//   handover_5_5/...   after one request 4 / request 3 outside the loop, the terminal
//                      side's request 5 until the task's request 5 answers.
//   pingpong/...       A sets its word, clears B's and waits on its own; B mirrors.
//   futex/...          the bare futex ping-pong: one shared word, each side waits (FUTEX_WAIT)
//                      until the word is its turn and wakes the other (FUTEX_WAKE), no spin.
// Each runs with both processes pinned to one core (/1) and to two cores (/2). The ratios
// (hand-over / ping-pong and hand-over / bare futex) are printed at the end.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <string>

#include "global/greq/greq.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/ramsem/ramsem.h"
#include "global/records/terminal_block.h"

namespace {

using namespace qrv;

std::map<std::string, double> g_ns;  // real time per round trip by benchmark name

constexpr uint8_t kStream[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};

void pin(int cores, int which) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cores == 1 ? 0 : which, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct Requester {
  GlobalRequestBlock rb{};
  TerminalBlock tb{};
  Requester() { rb.terminal = &tb; }
  uint8_t call(uint8_t request, uint8_t subcode = 0) {
    rb.request = request;
    rb.subcode = subcode;
    greq_service(&rb);
    return rb.response;
  }
  void stream() {
    tb.request = static_cast<uint8_t*>(task_get(&rb, sizeof kStream, kTypeDataStream));
    std::memcpy(tb.request, kStream, sizeof kStream);
    tb.request_length = sizeof kStream;
  }
  void drop_received() {
    if (tb.request != nullptr) task_free(&rb, tb.request);
    tb.request = nullptr;
    tb.request_length = 0;
  }
};

void child_state(RegionFixture& fx) {
  static GlobalRequestAnchor anchor;
  anchor = *fx.anchor();
  anchor.blocks = nullptr;
  begin_process_state(fx.area(), &anchor, platform_os_calls());
}

// Runs the task side in a child until the region ends.
pid_t start_task(RegionFixture& fx, int cores, bool answer_with_6) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  pin(cores, 1);
  child_state(fx);
  Requester t;
  if (t.call(1) != 0) _exit(1);
  if (answer_with_6) {
    for (;;) {
      if (t.call(3) != 0) _exit(0);
      t.drop_received();
      t.stream();
      t.call(6);
    }
  }
  if (t.call(3) != 0) _exit(2);
  for (;;) {
    t.drop_received();
    t.stream();
    if (t.call(5) != 0) _exit(0);
  }
}

void stop_task(RegionFixture& fx, pid_t pid) {
  lock_area();
  fx.area()->region_state = kStateEnded;
  for (Pcb* p = fx.area()->task_chain.get(); p != nullptr; p = from_area_address<Pcb>(p->header.link.raw())) {
    post_process(p);
  }
  unlock_area();
  usleep(20 * 1000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void BM_Handover46(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  RegionFixture fx;
  if (!fx.ok()) {
    state.SkipWithError(fx.error().c_str());
    return;
  }
  fx.area()->region_state = kStateRunning;
  pin(cores, 0);
  pid_t task = start_task(fx, cores, true);
  Requester s;
  s.call(0);
  usleep(20 * 1000);
  for (auto _ : state) {
    s.stream();
    if (s.call(4) != 0) {
      state.SkipWithError("request 4 failed");
      break;
    }
    s.drop_received();
  }
  stop_task(fx, task);
}

void BM_Handover55(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  RegionFixture fx;
  if (!fx.ok()) {
    state.SkipWithError(fx.error().c_str());
    return;
  }
  fx.area()->region_state = kStateRunning;
  pin(cores, 0);
  pid_t task = start_task(fx, cores, false);
  Requester s;
  s.call(0);
  usleep(20 * 1000);
  s.stream();
  if (s.call(4) != 0) state.SkipWithError("request 4 failed");
  s.drop_received();
  for (auto _ : state) {
    s.stream();
    if (s.call(5) != 0 || s.rb.state != 2) {
      state.SkipWithError("request 5 failed");
      break;
    }
    s.drop_received();
  }
  stop_task(fx, task);
}

void BM_PingPong(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  auto* words = static_cast<uint32_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  uint32_t* a = words;
  uint32_t* b = words + 16;
  uint32_t* stop = words + 32;
  pin(cores, 0);
  ram_sem_set(b);
  pid_t pid = fork();
  if (pid == 0) {
    pin(cores, 1);
    for (;;) {
      ram_sem_wait(b, -1);
      if (__atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0) _exit(0);
      ram_sem_set(b);
      ram_sem_clear(a);
    }
  }
  for (auto _ : state) {
    ram_sem_set(a);
    ram_sem_clear(b);
    ram_sem_wait(a, -1);
  }
  __atomic_store_n(stop, 1, __ATOMIC_RELEASE);
  ram_sem_clear(b);
  waitpid(pid, nullptr, 0);
  munmap(words, 4096);
}

void futex_wait(uint32_t* word, uint32_t value) {
  syscall(SYS_futex, word, FUTEX_WAIT, value, nullptr, nullptr, 0);
}
void futex_wake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

// The turn word: 0 A's, 1 B's, 2 stop.
void BM_FutexPingPong(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  auto* turn = static_cast<uint32_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *turn = 0;
  pin(cores, 0);
  pid_t pid = fork();
  if (pid == 0) {
    pin(cores, 1);
    for (;;) {
      uint32_t t;
      while ((t = __atomic_load_n(turn, __ATOMIC_ACQUIRE)) == 0) futex_wait(turn, 0);
      if (t == 2) _exit(0);
      __atomic_store_n(turn, 0, __ATOMIC_RELEASE);
      futex_wake(turn);
    }
  }
  for (auto _ : state) {
    __atomic_store_n(turn, 1, __ATOMIC_RELEASE);
    futex_wake(turn);
    while (__atomic_load_n(turn, __ATOMIC_ACQUIRE) == 1) futex_wait(turn, 1);
  }
  __atomic_store_n(turn, 2, __ATOMIC_RELEASE);
  futex_wake(turn);
  waitpid(pid, nullptr, 0);
  munmap(turn, 4096);
}

BENCHMARK(BM_Handover46)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Handover55)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPong)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FutexPingPong)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);

// Collects the real time per iteration of each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* cores : {"1", "2"}) {
    for (const auto& [base_name, label] : {std::pair{"BM_PingPong", "ping-pong"},
                                           std::pair{"BM_FutexPingPong", "bare futex"}}) {
      const std::string base = std::string(base_name) + "/" + cores + "/min_time:1.000/real_time";
      for (const char* which : {"BM_Handover46", "BM_Handover55"}) {
        const std::string name = std::string(which) + "/" + cores + "/min_time:1.000/real_time";
        if (g_ns.count(name) != 0 && g_ns.count(base) != 0 && g_ns[base] > 0) {
          std::printf("ratio %s / %s, %s core(s): %.2f\n", which, label, cores,
                      g_ns[name] / g_ns[base]);
        }
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
