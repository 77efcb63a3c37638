// A keyed read through file control against the database read under it, in one process, on
// a 100,000-record key-sequenced file (16-byte keys, 100-byte records), traces off.
//   FileControlRead: X'0602' read equal into an area, issued by an application program in a
//   harness task: the application interface, KJXFCPAP, KJXFCKSD, the record file handler.
//   SqlitePointRead: the handler's point SELECT on the same file, prepared once on its own
//   connection; reset, bind, step and column fetch per read.
// The last line gives the ratio of the two.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/vosk.hpp"
#include "bench/ratio_reporter.h"
#include "global/tmp/tables.h"
#include "outside/rdinstall/rdinstall.h"
#include "outside/rdinstall/tmp_sink.h"
#include "platform/loader/loader.h"
#include "resource/filectl/fc_records.h"
#include "resource/filectl/testing/file_bench.h"
#include "task/testing/harness.h"

namespace {

using namespace qrv;

constexpr int kRecords = 100000;
constexpr uint16_t kLength = 100;

std::string key_of(int i) {
  char k[32];
  std::snprintf(k, sizeof k, "KEY%013d", i);
  return k;
}

std::vector<std::string> random_keys() {
  std::vector<std::string> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(static_cast<int>(rng() % kRecords)));
  return keys;
}

std::function<void(vosk::Program&)> g_body;
void trampoline(vosk::Program* p) {
  if (g_body) g_body(*p);
}

struct Fixture {
  fc::testing::TempArea area;
  std::string path = area.path() + "/BENCHKS";
  std::unique_ptr<TaskHarness> h;
  std::string error;

  Fixture() {
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/fcmods").c_str(), 1);
    error = fc::testing::write_definitions(
        {{"BENCHKS", "", "", fc::testing::file_fields(0, kLength, kLength, 1, 16, 0)}});
    if (error.empty()) error = fc::testing::write_keyed_file(path, kRecords, kLength, 16, key_of);
    if (!error.empty()) return;
    h = std::make_unique<TaskHarness>();
    if (!h->ok()) {
      error = h->error();
      return;
    }
    install::TmpSink sink(h->vector().anchor->kj_tmp);
    install::InstallResult r =
        install::install_definitions({"", std::string(h->region().area()->system_id, 4)}, sink);
    if (!r.ok) error = r.messages.empty() ? "install failed" : r.messages.back();
    int32_t rc = 0;
    if (!call_by_name("qrvefctl.dll", &rc, &h->vector()).ok()) error = "qrvefctl";
    h->define_program("FCPROG");
    set_program_hook(reinterpret_cast<void (*)(void*)>(&trampoline));
    RegionArea* a = h->region().area();
    a->participant_trace = 0;
    a->command_trace = 0;
    a->storage_trace = 0;
  }
};

// Built once, never destroyed (the harness outlives every run); its directory goes at exit.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  static const bool removed_at_exit =
      std::atexit([] { std::filesystem::remove_all(f->area.path()); }) == 0;
  static_cast<void>(removed_at_exit);
  return *f;
}

void BM_FileControlRead(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::vector<std::string> keys = random_keys();
  g_body = [&](vosk::Program& p) {
    std::string name = "BENCHKS ";
    std::vector<char> area(kLength);
    uint8_t len[2];
    std::string rid = keys[0];
    // The first read opens the file, before timing.
    vosk_set_be16(len, kLength);
    p.issue(VOSK_SLOT_FCPAP, fc::kRead, {{1, name.data()}, {2, area.data()}, {3, len}, {4, rid.data()}},
            {0x20});
    size_t i = 0;
    for (auto _ : state) {
      std::memcpy(rid.data(), keys[i++ & 4095].data(), 16);
      vosk_set_be16(len, kLength);
      p.issue(VOSK_SLOT_FCPAP, fc::kRead,
              {{1, name.data()}, {2, area.data()}, {3, len}, {4, rid.data()}}, {0x20});
      if (vosk::resp(p.eib()) != 0) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(area.data());
    }
  };
  static uint32_t task = 0;
  f.h->block().task_number = ++task;  // every task has its own number
  f.h->run("FCPROG");
  g_body = nullptr;
}
BENCHMARK(BM_FileControlRead);

void BM_SqlitePointRead(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db,
                     "SELECT position, k0, a1, s1, a2, s2, a3, s3, data FROM records "
                     "WHERE k0 = ?1 ORDER BY k0 LIMIT 1",
                     -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  const std::vector<std::string> keys = random_keys();
  std::vector<uint8_t> area(kLength, 0);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ & 4095];
    sqlite3_reset(s);
    sqlite3_bind_blob(s, 1, k.data(), 16, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("read failed");
    std::memcpy(area.data(), sqlite3_column_blob(s, 8),
                static_cast<size_t>(sqlite3_column_bytes(s, 8)));
    benchmark::DoNotOptimize(area.data());
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePointRead);

}  // namespace

int main(int argc, char** argv) {
  qrv::bench::RatioReporter reporter;
  reporter.add("BM_FileControlRead", "BM_SqlitePointRead", "file control read / point SELECT",
               " (target at most 3)");
  qrv::bench::run_benchmarks(argc, argv, reporter);
  if (fixture().h != nullptr && fixture().h->vector().anchor != nullptr) {
    tmp::release_process_files(fixture().h->vector().anchor);
  }
  return 0;
}
