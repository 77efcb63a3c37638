// Cost of the region's lock and RAM semaphores against the bare mechanisms underneath.
//
//   lock/...        uncontended request + clear of the global lock through bound pointers,
//                   against lock + unlock of a robust, process-shared, recursive pthread
//                   mutex in the same mapping; lock_interleaved runs both in alternating
//                   blocks and gives the ratio itself.
//   roundtrip_*/... one round trip between two processes: A sets its word, clears B's and
//                   waits on its own; B mirrors. Through the semaphore entries, against the
//                   same protocol on raw atomics with FUTEX_WAKE/FUTEX_WAIT; both processes
//                   pinned to one core, pinned to two cores, and unpinned (where the
//                   entries spin before they sleep); the pinned *_interleaved forms
//                   alternate blocks of both with one partner and give the ratio themselves.
//
// At the end each pair is printed as a ratio (entries / bare).
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/sync/entries.h"
#include "platform/lock/global_lock.h"

namespace {

using qrv::bench::Entries;

// One page of shared memory laid out like the start of a region shared area.
struct SharedPage {
  SharedPage() {
    base = static_cast<unsigned char*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) std::abort();
  }
  ~SharedPage() { munmap(base, 4096); }
  void* lock() { return base + qrv::kAreaGlobalLockOffset; }
  pthread_mutex_t* bare_mutex() {
    return reinterpret_cast<pthread_mutex_t*>(base + qrv::kAreaGlobalLockCellOffset);
  }
  uint32_t* word(int i) { return reinterpret_cast<uint32_t*>(base + 0x200) + 16 * i; }
  unsigned char* base;
};

void BM_LockBare(benchmark::State& state) {
  SharedPage page;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(page.bare_mutex(), &attr);
  pthread_mutexattr_destroy(&attr);
  pthread_mutex_t* m = page.bare_mutex();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pthread_mutex_lock(m));
    benchmark::DoNotOptimize(pthread_mutex_unlock(m));
  }
}

void BM_LockEntries(benchmark::State& state) {
  SharedPage page;
  const Entries& e = qrv::bench::entries();
  if (qrv::global_lock_init(page.lock()) != 0) {
    state.SkipWithError("lock init failed");
    return;
  }
  void* sem = page.lock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.fs_request(sem, -1));
    benchmark::DoNotOptimize(e.fs_clear(sem));
  }
}

// Both of the above in alternating blocks within one run, so that a change in the load of a
// shared machine hits both alike; reports the median of the blocks' ratios.
void BM_LockInterleaved(benchmark::State& state) {
  SharedPage bare_page, page;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(bare_page.bare_mutex(), &attr);
  pthread_mutexattr_destroy(&attr);
  pthread_mutex_t* m = bare_page.bare_mutex();
  const Entries& e = qrv::bench::entries();
  if (qrv::global_lock_init(page.lock()) != 0) {
    state.SkipWithError("lock init failed");
    return;
  }
  void* sem = page.lock();
  constexpr int kBlock = 20000;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      benchmark::DoNotOptimize(pthread_mutex_lock(m));
      benchmark::DoNotOptimize(pthread_mutex_unlock(m));
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      benchmark::DoNotOptimize(e.fs_request(sem, -1));
      benchmark::DoNotOptimize(e.fs_clear(sem));
    }
    auto t2 = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() /
                     std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

// --- Round trips ---------------------------------------------------------------------------

long futex(uint32_t* word, int op, uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// The same protocol on raw atomics: set stores 1, clear stores 0 and wakes all, wait sleeps
// while the word is not 0.
struct RawSide {
  static void set(uint32_t* w) { std::atomic_ref<uint32_t>(*w).store(1, std::memory_order_release); }
  static void clear(uint32_t* w) {
    std::atomic_ref<uint32_t>(*w).store(0, std::memory_order_seq_cst);
    futex(w, FUTEX_WAKE, INT_MAX);
  }
  static void wait(uint32_t* w) {
    for (;;) {
      uint32_t seen = std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire);
      if (seen == 0) return;
      futex(w, FUTEX_WAIT, seen);
    }
  }
};

struct EntrySide {
  static void set(uint32_t* w) { qrv::bench::entries().sem_set(w); }
  static void clear(uint32_t* w) { qrv::bench::entries().sem_clear(w); }
  static void wait(uint32_t* w) { qrv::bench::entries().sem_wait(w, -1); }
};

enum class Pinning { kOneCore, kTwoCores, kNone };

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// A round trip's two words, and the partner process B that mirrors A. B uses the protocol
// the mode word names (0 raw, 1 entries); A changes it only between blocks of round trips.
class RoundTrip {
 public:
  explicit RoundTrip(Pinning pinning) : pinning_(pinning) {
    std::atomic_ref<uint32_t>(*a()).store(1);
    std::atomic_ref<uint32_t>(*b()).store(1);
    cpus_ = usable_cpus();
    sched_getaffinity(0, sizeof before_, &before_);
  }
  ~RoundTrip() {
    if (partner_ > 0) {
      std::atomic_ref<uint32_t>(*page_.word(2)).store(1);
      RawSide::clear(b());
      waitpid(partner_, nullptr, 0);
    }
    sched_setaffinity(0, sizeof before_, &before_);
  }
  bool start() {
    if (pinning_ == Pinning::kTwoCores && cpus_.size() < 2) return false;
    partner_ = fork();
    if (partner_ == 0) {
      if (pinning_ != Pinning::kNone) pin_to(pinning_ == Pinning::kOneCore ? cpus_[0] : cpus_[1]);
      for (;;) {
        bool entries = std::atomic_ref<uint32_t>(*mode()).load() != 0;
        entries ? EntrySide::wait(b()) : RawSide::wait(b());
        if (std::atomic_ref<uint32_t>(*page_.word(2)).load()) _exit(0);
        entries = std::atomic_ref<uint32_t>(*mode()).load() != 0;
        if (entries) {
          EntrySide::set(b());
          EntrySide::clear(a());
        } else {
          RawSide::set(b());
          RawSide::clear(a());
        }
      }
    }
    if (pinning_ != Pinning::kNone) pin_to(cpus_[0]);
    return partner_ > 0;
  }
  void use(bool entries) { std::atomic_ref<uint32_t>(*mode()).store(entries ? 1 : 0); }
  template <typename Side>
  void once() {
    Side::set(a());
    Side::clear(b());
    Side::wait(a());
  }

 private:
  uint32_t* a() { return page_.word(0); }
  uint32_t* b() { return page_.word(1); }
  uint32_t* mode() { return page_.word(3); }

  SharedPage page_;
  Pinning pinning_;
  std::vector<int> cpus_;
  cpu_set_t before_;
  pid_t partner_ = -1;
};

template <typename Side>
void BM_RoundTrip(benchmark::State& state, Pinning pinning) {
  RoundTrip trip(pinning);
  trip.use(std::is_same_v<Side, EntrySide>);
  if (!trip.start()) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  for (auto _ : state) trip.once<Side>();
}

// Both protocols in alternating blocks with one partner; the median of the blocks' ratios.
void BM_RoundTripInterleaved(benchmark::State& state, Pinning pinning) {
  RoundTrip trip(pinning);
  if (!trip.start()) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  constexpr int kBlock = 200;
  std::vector<double> ratios;
  for (auto _ : state) {
    trip.use(false);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) trip.once<RawSide>();
    trip.use(true);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) trip.once<EntrySide>();
    auto t2 = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() /
                     std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

// Collects the time of each benchmark, prints the console report and then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A median when the runs were repeated, else the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      auto ratio = r.counters.find("ratio");
      if (ratio != r.counters.end() &&
          (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : r.repetitions <= 1))
        own_ratios_[r.run_name.str()] = ratio->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (entries / bare):\n");
    for (auto& [name, entries_time] : times_) {
      auto slash = name.find("/entries");
      if (slash == std::string::npos) continue;
      std::string bare = name.substr(0, slash) + "/bare" + name.substr(slash + 8);
      auto it = times_.find(bare);
      if (it != times_.end() && it->second > 0)
        std::printf("  %-34s %.3f\n", name.substr(0, slash).c_str(), entries_time / it->second);
    }
    for (auto& [name, ratio] : own_ratios_)
      std::printf("  %-34s %.3f\n", name.substr(0, name.find('/')).c_str(), ratio);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> own_ratios_;  // measured inside one benchmark
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("lock/bare", BM_LockBare);
  benchmark::RegisterBenchmark("lock/entries", BM_LockEntries);
  benchmark::RegisterBenchmark("lock_interleaved", BM_LockInterleaved);
  struct {
    const char* name;
    Pinning pinning;
  } const pinnings[] = {{"roundtrip_one_core", Pinning::kOneCore},
                        {"roundtrip_two_cores", Pinning::kTwoCores},
                        {"roundtrip_unpinned_spin", Pinning::kNone}};
  for (const auto& p : pinnings) {
    Pinning pin = p.pinning;
    benchmark::RegisterBenchmark((std::string(p.name) + "/bare").c_str(),
                                 [pin](benchmark::State& s) { BM_RoundTrip<RawSide>(s, pin); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(p.name) + "/entries").c_str(),
                                 [pin](benchmark::State& s) { BM_RoundTrip<EntrySide>(s, pin); })
        ->UseRealTime();
    // Unpinned, the scheduler places the two processes differently while they sleep (the bare
    // protocol) and while they spin, so blocks of the one would distort the other.
    if (pin == Pinning::kNone) continue;
    benchmark::RegisterBenchmark((std::string(p.name) + "_interleaved").c_str(),
                                 [pin](benchmark::State& s) { BM_RoundTripInterleaved(s, pin); })
        ->UseRealTime();
  }
  // The machine is shared and noisy: by default each benchmark runs several times, in random
  // order, and the ratios use the medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (!qrv::bench::entries().ok()) {
    std::fprintf(stderr, "%s\n", qrv::bench::entries().error.c_str());
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
