// Real task processes for the benchmarks: N bin/qrvevosk processes on a region built by the
// fixture, in an installation directory of their own (removed afterwards), with a shared
// counter page their programs add to; the wait until every one of them waits for work; the
// ratio of each N's rate to that of one process, printed after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "global/lock.h"
#include "global/records/schedule_request.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/schd/schedule.h"
#include "global/tmp/tmp_service.h"
#include "outside/regionbuild/region_fixture.h"

extern "C" char** environ;

namespace qrv::bench {

inline constexpr std::size_t kPcbTransaction = 0x28;

struct Installation {
  std::string dir;
  std::string counter_path;  // in memory (/dev/shm) where there is one: no writeback
  std::atomic<uint64_t>* counter = nullptr;
  std::vector<pid_t> children;
};

// Makes the installation directory under `parent` and its counter page (BENCH_COUNTER, a
// file in /dev/shm where there is one).
inline bool make_installation(Installation* in, uint32_t key, const std::string& parent = "/tmp") {
  namespace fs = std::filesystem;
  std::string tmpl = parent + "/task_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  in->dir = tmpl;
  fs::create_directories(in->dir + "/lib");
  fs::create_directories(in->dir + "/files/sys");
  std::ofstream(in->dir + "/files/sys/global.cfg") << "";
  fs::create_directories(in->dir + "/REG1");
  std::ofstream(in->dir + "/REG1/region.cfg") << "SHMKEY = " << key << "\n";
  std::string counter = "/dev/shm/qrv_bench_counter.XXXXXX";
  int fd = ::mkstemp(counter.data());
  if (fd < 0) {
    counter = in->dir + "/counter";
    fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  in->counter_path = counter;
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return false;
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  in->counter = static_cast<std::atomic<uint64_t>*>(p);
  return true;
}

// Starts `n` task processes, with `extra` added to this process's environment.
inline bool start_processes(Installation* in, int n, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("ZJDIR=" + in->dir);
  env_text.push_back("ZJMODP=" QRV_BUILD_DIR "/test/taskprocmsg");
  env_text.push_back("ZJTRANP=" QRV_BUILD_DIR "/benchbin/taskprocmods;" QRV_BUILD_DIR "/lib");
  env_text.push_back("BENCH_COUNTER=" + in->counter_path);
  env_text.insert(env_text.end(), extra.begin(), extra.end());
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
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    pid_t pid = -1;
    ok = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()) == 0;
    if (ok) in->children.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  return ok;
}

// A stop element for each process; those that do not end within 20 s are killed. Then the
// installation directory goes.
inline void stop_processes(Installation* in) {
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
  in->children.clear();
  if (in->counter != nullptr) ::munmap(in->counter, 4096);
  in->counter = nullptr;
  if (!in->counter_path.empty()) ::unlink(in->counter_path.c_str());
  std::filesystem::remove_all(in->dir);
}

// Every task process connected and without a transaction; with `waiting`, each one also
// waiting for work on its semaphore. The region-global process's block is not counted.
inline bool all_idle(RegionArea* area, int n, bool waiting = false) {
  lock_area();
  int seen = 0;
  bool idle = true;
  for (Pcb* p = area->task_chain.get(); p != nullptr;
       p = reinterpret_cast<Pcb*>(p->header.link.get())) {
    if (p->header.type != kTypeTaskPcb || p == area->region_global.get()) continue;
    ++seen;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    if (std::memcmp(b + kPcbTransaction, "\0\0\0\0", 4) != 0) idle = false;
    if (waiting && p->wait_sem.get() == 0) idle = false;
  }
  unlock_area();
  return idle && seen >= n;
}

// Waits (30 s at most) until the region runs and every one of `n` processes waits for work.
inline bool wait_until_waiting(RegionArea* area, int n) {
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < ready_by) {
    if (area->region_state == kStateRunning && all_idle(area, n, true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Defines program `name` and transaction `id` running it.
inline void define_transaction(const char* id, const char* name) {
  ProgramEntry prog{};
  prog.header.type = kTypeProgram;
  std::memset(prog.name, ' ', 8);
  std::memcpy(prog.name, name, std::strlen(name));
  TmpRequest r{};
  r.entry = &prog;
  r.function = kTmpPrograms;
  r.operation = kOpAdd;
  tmp_service(&r);
  TransactionEntry tran{};
  tran.header.type = kTypeTransaction;
  std::memcpy(tran.id, id, 4);
  std::memcpy(tran.program, prog.name, 8);
  r = TmpRequest{};
  r.entry = &tran;
  r.function = kTmpTransactions;
  r.operation = kOpAdd;
  tmp_service(&r);
}

// Schedules `count` starts of transaction `id` and waits until the counter (done and failed,
// words 0 and 1) reaches `count` and every process is idle again. The seconds the scheduling
// itself took.
inline double run_batch(RegionArea* area, Installation* in, const char* id, int count, int n) {
  in->counter[0].store(0);
  in->counter[1].store(0);
  const auto s0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    ScheduleRequest w{};
    std::memcpy(w.transaction, id, 4);
    schedule_service(&w);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
  while (in->counter[0].load() + in->counter[1].load() < static_cast<uint64_t>(count) ||
         !all_idle(area, n)) {
    std::this_thread::yield();
  }
  return took;
}

// The ratio of each N's rate ("tps") to that of one process, printed after the runs.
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

inline int run_with_scaling(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qrv::bench
