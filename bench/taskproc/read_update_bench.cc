// Read-update transactions on N real task processes of a region built by the fixture: each
// transaction (BENCHRU) reads one record of a recoverable key-sequenced file of 100,000
// records of 100 bytes for update at a random key, rewrites it and returns, so that the
// task-end syncpoint commits it durably. Timing starts once every process waits for work.
// Reported: transactions per second at 1 and 8 processes and the 8/1 ratio; "failed" counts
// transactions whose read or rewrite did not answer normally; "per_sync" how many sync
// requests of the file one sync served (the file's shared sync counters).
//
// The file lives in the installation directory: READ_UPDATE_DIR names the parent directory
// to use instead of /tmp (the same file system as another benchmark's, for comparison).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/taskproc/task_region.h"
#include "outside/rdinstall/rdinstall.h"
#include "platform/rfh/group_sync.h"
#include "outside/rdinstall/tmp_sink.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"
#include "resource/filectl/testing/file_bench.h"

namespace qrv::bench {
namespace {

constexpr int kRecords = 100000;
constexpr uint16_t kLength = 100;
constexpr int kBatch = 1000;

// The file's shared sync counters: tickets taken and syncs made (rounds).
struct SyncCounts {
  uint64_t tickets = 0;
  uint32_t rounds = 0;
};

SyncCounts sync_counts(const std::string& file) {
  SyncCounts c;
  int fd = ::open((file + "-lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  if (::pread(fd, &c.tickets, sizeof c.tickets, rfh::kSyncRequestedAt) != sizeof c.tickets ||
      ::pread(fd, &c.rounds, sizeof c.rounds, rfh::kSyncRoundAt) != sizeof c.rounds) {
    c = SyncCounts{};
  }
  ::close(fd);
  return c;
}

// The data file BENCHKS, loaded in units of 5,000 records, and its file definition.
std::string make_file(const std::string& dir, const char* system_id) {
  const std::string path = dir + "/BENCHKS";
  std::string st = rfh::testing::create_file(path, rfh::kIndexed, kLength, kLength, {0, 16}, {},
                                             true);
  if (st != "00") return "create " + path + ": " + st;
  rfh::testing::Block b(path, rfh::kIndexed, kLength);
  if (b.open() != "00") return "open " + path;
  std::string record(kLength, 'a');
  char key[32];
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(key, sizeof key, "KEY%013d", i);
    std::memcpy(record.data(), key, 16);
    if (b.put(record).op(rfh::kWrite) != "00") return std::string("write ") + key;
    if (i % 5000 == 4999 && rfh::call(rfh::kCommit, nullptr) != 0) return "commit";
  }
  b.close();
  if (rfh::call(rfh::kCommit, nullptr) != 0) return "commit";
  std::string error = fc::testing::write_definitions(
      {{"BENCHKS", path, "", fc::testing::file_fields(0, kLength, kLength, 1, 16, 0)}});
  if (!error.empty()) return error;
  install::TmpSink sink(tmp_service);
  install::InstallResult r = install::install_definitions({"", std::string(system_id, 4)}, sink);
  if (!r.ok) return r.messages.empty() ? "install failed" : r.messages.back();
  return "";
}

void BM_ReadUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RegionFixture fx;
  if (!fx.ok()) {
    state.SkipWithError(fx.error().c_str());
    return;
  }
  define_transaction("BRUP", "BENCHRU");
  fx.area()->region_state = kStateNotStarted;
  Installation in;
  const char* base = std::getenv("READ_UPDATE_DIR");
  if (!make_installation(&in, fx.key(), base != nullptr ? base : "/tmp")) {
    state.SkipWithError("cannot make the installation");
    return;
  }
  // The registry of units of work is shared through ZJDIR; the task processes read the
  // definition file in ZJDIR/files/sys.
  ::setenv("ZJDIR", in.dir.c_str(), 1);
  ::setenv("ZJRDTP", (in.dir + "/files/sys").c_str(), 1);
  std::string error = make_file(in.dir, fx.area()->system_id);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    stop_processes(&in);
    return;
  }
  if (!start_processes(&in, n) ||
      !wait_until_waiting(fx.area(), n)) {
    state.SkipWithError("the task processes did not start");
    stop_processes(&in);
    return;
  }
  run_batch(fx.area(), &in, "BRUP", 50, n);  // every process has opened the file
  int64_t done = 0, failed = 0;
  const SyncCounts before = sync_counts(in.dir + "/BENCHKS");
  for (auto _ : state) {
    run_batch(fx.area(), &in, "BRUP", kBatch, n);
    done += static_cast<int64_t>(in.counter[0].load());
    failed += static_cast<int64_t>(in.counter[1].load());
  }
  const SyncCounts after = sync_counts(in.dir + "/BENCHKS");
  stop_processes(&in);
  state.SetItemsProcessed(done);
  // How many commits (and locked reads) one sync of the file served.
  const uint32_t rounds = after.rounds - before.rounds;
  state.counters["per_sync"] =
      rounds > 0 ? static_cast<double>(after.tickets - before.tickets) / rounds : 0;
  state.counters["tps"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["cpus"] = std::thread::hardware_concurrency();
  state.counters["processes"] = n;
}

BENCHMARK(BM_ReadUpdate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace qrv::bench

int main(int argc, char** argv) { return qrv::bench::run_with_scaling(argc, argv); }
