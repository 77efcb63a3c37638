// Interval control in one process, traces off:
//   StartImmediate: an immediate start without data from an application program in a harness
//     task (the command frame, the transaction lookup, the schedule request, KJ_SCHD).
//   ScheduleRequest: KJ_SCHD of the same 52-byte request from the same process.
// The requests land on the region's general queue (no task process takes them); both drain
// it every 1000 starts outside the timing.
//   DatabaseSyncpoint: one row inserted through SQLGDBH, then the syncpoint (KJXSYNCP) of the
//     harness task, whose region names database BENCHDB (kind 5): the record file handler's
//     two phases, then the database commit through the vector's SQLAPI slots.
//   DatabaseBare: BEGIN, the same INSERT and COMMIT on a connection of its own to the same
//     file (same journal mode and synchronous setting). The file is made in WAL mode, as the
//     README makes one; QRV_BENCH_JOURNAL=DELETE makes it in rollback-journal mode. Both keep
//     SQLite's default synchronous setting (FULL).
//   DatabaseInterleaved: both of these in alternating blocks of 50, so that the load of a
//     shared machine's disk hits both alike; its counter "ratio" is the median of the blocks'
//     ratios (syncpoint / bare), the figure to read.
// The last lines give the ratios of the separate runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api/vosk.hpp"
#include "api/sqlapi.h"
#include "api/vosk_commands.h"
#include "bench/ratio_reporter.h"
#include "global/lock.h"
#include "global/records/schedule_request.h"
#include "global/schd/schedule.h"
#include "global/calls/database_request.h"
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
  CallPin pins[4];
  std::string database;   // the database file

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
    if (std::string e = attach_database(); !e.empty()) {
      error = e;
      return;
    }
    h->define_program("QPROG");
    h->define_transaction("BNCH", "QPROG");
    h->vector().anchor->kj_schd = schedule_service;
    set_program_hook(reinterpret_cast<void (*)(void*)>(&trampoline));
    RegionArea* a = h->region().area();
    a->command_trace = a->schedule_trace = a->storage_trace = a->participant_trace = 0;
  }
  // The syncpoint module and the region's database BENCHDB attached as a task process does.
  std::string attach_database() {
    ::setenv("ZJRFDIR", dir.c_str(), 1);
    database = dir + "/BENCHDB.db";
    sqlite3* db = nullptr;
    const char* journal = std::getenv("QRV_BENCH_JOURNAL");
    const std::string make = std::string("PRAGMA journal_mode=") +
                             (journal != nullptr && std::strcmp(journal, "DELETE") == 0 ? "DELETE" : "WAL") +
                             "; CREATE TABLE T(X TEXT)";
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return "cannot make " + database;
    }
    sqlite3_close(db);
    ExecVector& v = h->vector();
    v.anchor->blocks = &h->block();
    if (!loader().enter("QRVESYNC", &pins[2]).ok()) return "qrvesync";
    reinterpret_cast<int32_t (*)(ExecVector*)>(pins[2].address())(&v);
    if (!loader().enter("QRVOS2DM", &pins[3]).ok()) return "qrvos2dm";
    DatabaseRequest r{};
    r.function = kDatabaseStart;
    std::memset(r.name, ' ', sizeof r.name);
    std::memcpy(r.name, "BENCHDB", 7);
    reinterpret_cast<int32_t (*)(DatabaseRequest*, ExecVector*)>(pins[3].address())(&r, &v);
    if (database_result(r) != 0) return "BENCHDB not attached: " + std::to_string(database_result(r));
    h->region().area()->database_kind = kDatabaseKindDefault;
    return "";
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

// One prepared INSERT of a row on `db`, run once per call.
struct Insert {
  explicit Insert(sqlite3* db) {
    sqlite3_prepare_v2(db, "INSERT INTO T(X) VALUES(?1)", -1, &statement, nullptr);
  }
  ~Insert() { sqlite3_finalize(statement); }
  bool operator()() {
    sqlite3_bind_text(statement, 1, "benchmark row", -1, SQLITE_STATIC);
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
  }
  sqlite3_stmt* statement = nullptr;
};

// The task's side: an insert through SQLGDBH and the syncpoint. Runs inside a harness task.
struct TaskSide {
  explicit TaskSide(Fixture& f) : v(f.h->vector()), sync(slot<Slot::Syncp>(v)) {
    void* handle = nullptr;
    if (loader().resolve("SQLGDBH", &handle).ok()) {
      insert = std::make_unique<Insert>(static_cast<sqlite3*>(reinterpret_cast<void* (*)()>(handle)()));
    }
  }
  bool operator()() {
    if (insert == nullptr || !(*insert)()) return false;
    v.rollback = 0;
    v.task_end_sync = 0;
    sync(nullptr);
    return v.sync_failure == 0;
  }
  ExecVector& v;
  ArgListEntry sync;
  std::unique_ptr<Insert> insert;
};

// The bare side: its own connection to the same file.
struct BareSide {
  explicit BareSide(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db, 10000);
    insert = std::make_unique<Insert>(db);
  }
  ~BareSide() {
    insert.reset();
    sqlite3_close(db);
  }
  bool operator()() {
    if (insert == nullptr) return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    return (*insert)() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3* db = nullptr;
  std::unique_ptr<Insert> insert;
};

void BM_DatabaseSyncpoint(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  f.run([&](vosk::Program&) {
    TaskSide task(f);
    for (auto _ : state) {
      if (!task()) return state.SkipWithError("insert or syncpoint failed");
    }
  });
}
BENCHMARK(BM_DatabaseSyncpoint);

void BM_DatabaseBare(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  BareSide bare(f.database);
  for (auto _ : state) {
    if (!bare()) return state.SkipWithError("insert or commit failed");
  }
}
BENCHMARK(BM_DatabaseBare);

void BM_DatabaseInterleaved(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  f.run([&](vosk::Program&) {
    TaskSide task(f);
    BareSide bare(f.database);
    constexpr int kBlock = 50;
    std::vector<double> ratios;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i) {
        if (!task()) return state.SkipWithError("insert or syncpoint failed");
      }
      const auto t1 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i) {
        if (!bare()) return state.SkipWithError("insert or commit failed");
      }
      const auto t2 = std::chrono::steady_clock::now();
      ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                       std::chrono::duration<double>(t2 - t1).count());
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["ratio"] = ratios[ratios.size() / 2];
  });
}
BENCHMARK(BM_DatabaseInterleaved)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qrv::bench::RatioReporter reporter;
  reporter.add("BM_StartImmediate", "BM_ScheduleRequest", "start / KJ_SCHD (target 1.5 at most)");
  reporter.add("BM_DatabaseSyncpoint", "BM_DatabaseBare",
               "syncpoint / bare commit, separate runs (target 1.5 at most; "
               "DatabaseInterleaved's ratio is the steadier figure)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
