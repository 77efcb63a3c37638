// Dispatch of scheduled transactions to N real task processes on a region built by the
// fixture. A batch schedules M starts of an empty transaction (its program adds 1 to a
// counter in a shared page); it is done when the counter reaches M and every task process's
// transaction id (process control block +0x28) is clear again, which happens only after the
// task's syncpoint. Reported: transactions per second, the ratio to one process, the bare
// KJ_SCHD rate of the driver and the processor count.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "global/lock.h"
#include "global/schd/schedule.h"
#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "outside/regionbuild/region_fixture.h"
#include "global/records/schedule_request.h"

extern "C" char** environ;

namespace qrv {
namespace {

namespace fs = std::filesystem;

constexpr int kBatch = 2000;
constexpr std::size_t kPcbTransaction = 0x28;

struct Installation {
  std::string dir;
  std::atomic<uint64_t>* counter = nullptr;
  std::vector<pid_t> children;
};

void install(TmpRequest r) { tmp_service(&r); }

bool start_processes(Installation* in, uint32_t key, int n) {
  char tmpl[] = "/tmp/task_dispatch_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  in->dir = tmpl;
  fs::create_directories(in->dir + "/lib");
  fs::create_directories(in->dir + "/files/sys");
  std::ofstream(in->dir + "/files/sys/global.cfg") << "";
  fs::create_directories(in->dir + "/REG1");
  std::ofstream(in->dir + "/REG1/region.cfg") << "SHMKEY = " << key << "\n";
  const std::string counter = in->dir + "/counter";
  int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return false;
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  in->counter = static_cast<std::atomic<uint64_t>*>(p);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("ZJDIR=" + in->dir);
  env_text.push_back("ZJMODP=" QRV_BUILD_DIR "/test/taskprocmsg");
  env_text.push_back("ZJTRANP=" QRV_BUILD_DIR "/benchbin/taskprocmods;" QRV_BUILD_DIR "/lib");
  env_text.push_back("BENCH_COUNTER=" + counter);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = QRV_BUILD_DIR "/bin/qrvevosk";
  std::string a1 = "/rREG1", a2 = "-rREG1";
  char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  for (int i = 0; i < n; ++i) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) return false;
    in->children.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  return true;
}

void stop_processes(Installation* in) {
  for (size_t i = 0; i < in->children.size(); ++i) {
    ScheduleRequest stop{};
    std::memset(stop.transaction, ' ', 4);
    stop.kind = kScheduleStop;
    schedule_service(&stop);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (pid_t pid : in->children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (in->counter != nullptr) ::munmap(in->counter, 4096);
  fs::remove_all(in->dir);
}

// Every task process connected, idle and without a transaction.
bool all_idle(RegionArea* area, int n) {
  lock_area();
  int seen = 0;
  bool idle = true;
  for (Pcb* p = area->task_chain.get(); p != nullptr; p = reinterpret_cast<Pcb*>(p->header.link.get())) {
    if (p->header.type != kTypeTaskPcb) continue;
    ++seen;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    if (std::memcmp(b + kPcbTransaction, "\0\0\0\0", 4) != 0) idle = false;
  }
  unlock_area();
  return idle && seen >= n;
}

void BM_TaskDispatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RegionFixture fx;
  if (!fx.ok()) {
    state.SkipWithError(fx.error().c_str());
    return;
  }
  ProgramEntry prog{};
  prog.header.type = kTypeProgram;
  std::memcpy(prog.name, "BENCHPRG", 8);
  TmpRequest r{};
  r.entry = &prog;
  r.function = kTmpPrograms;
  r.operation = kOpAdd;
  install(r);
  TransactionEntry tran{};
  tran.header.type = kTypeTransaction;
  std::memcpy(tran.id, "BNCH", 4);
  std::memcpy(tran.program, "BENCHPRG", 8);
  r = TmpRequest{};
  r.entry = &tran;
  r.function = kTmpTransactions;
  r.operation = kOpAdd;
  install(r);
  fx.area()->region_state = kStateNotStarted;
  Installation in;
  if (!start_processes(&in, fx.key(), n)) {
    state.SkipWithError("cannot start the task processes");
    stop_processes(&in);
    return;
  }
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(fx.area()->region_state == kStateRunning && all_idle(fx.area(), n)) &&
         std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fx.area()->region_state != kStateRunning) {
    state.SkipWithError("the task processes did not start");
    stop_processes(&in);
    return;
  }
  double schd_seconds = 0;
  int64_t done = 0;
  for (auto _ : state) {
    in.counter->store(0);
    const auto s0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      ScheduleRequest w{};
      std::memcpy(w.transaction, "BNCH", 4);
      schedule_service(&w);
    }
    schd_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    while (in.counter->load() < kBatch || !all_idle(fx.area(), n)) std::this_thread::yield();
    done += kBatch;
  }
  stop_processes(&in);
  state.SetItemsProcessed(done);
  state.counters["tps"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["schd_per_s"] = schd_seconds > 0 ? done / schd_seconds : 0;
  state.counters["cpus"] = std::thread::hardware_concurrency();
  // The scaling ratio is filled in by the report below from the per-N rates.
  state.counters["processes"] = n;
}

BENCHMARK(BM_TaskDispatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qrv

// The ratio of each N's rate to that of one process, printed after the runs.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto tps = run.counters.find("tps");
      auto n = run.counters.find("processes");
      if (tps == run.counters.end() || n == run.counters.end()) continue;
      // The counters a reporter sees are finished: tps is already a rate.
      const double rate = tps->second.value;
      if (n->second.value == 1) single_ = rate;
      if (single_ > 0) scaling_.emplace_back(n->second.value, rate / single_);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [n, ratio] : scaling_) {
      std::printf("scaling N=%.0f: %.2f x one process\n", n, ratio);
    }
  }

 private:
  double single_ = 0;
  std::vector<std::pair<double, double>> scaling_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
