// The record file handler against the mechanism under it.
//   PointRead: X'FA8E' through RFH ÷ a direct sqlite3_step of the same statement on the same
//   file (100,000 records of 100 bytes, 15-byte keys).
//   DurableCommit: a write on a recoverable file, X'FF07', X'FF08' ÷ a bare 4 KiB pwrite and
//   fdatasync on the same file system, and ÷ SQLite's own durable single-row insert (one
//   transaction in WAL mode under synchronous=FULL, a table of the same shape, same file
//   system). The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace {

using namespace qrv::rfh;

constexpr int kRecords = 100000;
constexpr uint16_t kLength = 100;
constexpr uint32_t kKeyLength = 15;

// "KEY" plus 12 zero-padded digits gives exactly kKeyLength bytes, so 42 becomes KEY000000000042,
// and byte order matches numeric order. Callers copy or bind 15 bytes of it without the
// terminator.
std::string key_of(int i) {
  char k[32];
  std::snprintf(k, sizeof k, "KEY%012d", i);
  return k;
}

struct Fixture {
  std::string dir;
  std::string path;
  std::string durable_path;
  Fixture() {
    // RFH_BENCH_DIR picks the file system under test. The durable ratios depend on it, since a
    // sync costs next to nothing on a memory-backed one.
    const char* base = std::getenv("RFH_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/rfh_bench.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminating
    // null.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    dir = ::mkdtemp(t.data());
    ::setenv("ZJDIR", dir.c_str(), 1);
    path = dir + "/POINT";
    durable_path = dir + "/DURABLE";
    make(path, false);
    make(durable_path, true);
    // Fill the point-read file.
    ControlBlock cb;
    std::vector<uint8_t> area(kLength, 'r');
    cb.organisation = kIndexed;
    set_name(&cb, path.c_str(), path.size());
    set_max_length(&cb, kLength);
    cb.record_area = area.data();
    call(kOpenInputOutput, &cb);
    for (int i = 0; i < kRecords; ++i) {
      // The key occupies the first 15 bytes of the record; the other 85 stay 'r'. Keys 0 to 99999
      // go in ascending order, which is the range the point reads draw from.
      std::memcpy(area.data(), key_of(i).data(), kKeyLength);
      set_current_length(&cb, kLength);
      call(kWrite, &cb);
    }
    call(kClose, &cb);
  }
  void make(const std::string& p, bool recoverable) {
    // The key starts at offset 0, and minimum and maximum length are both 100. A status other than
    // "00" is only printed; construction carries on.
    std::string st = qrv::rfh::testing::create_file(p, kIndexed, kLength, kLength,
                                                    {0, kKeyLength, false}, {}, recoverable);
    if (st != "00") std::fprintf(stderr, "create %s: %s\n", p.c_str(), st.c_str());
  }
};

// Built once, never destroyed (the handler keeps its files open); its directory goes at exit.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  // The static initialiser registers the removal once, however often fixture() is called. The
  // lambda needs no capture because f is static.
  static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(f->dir); }) == 0;
  static_cast<void>(removed_at_exit);
  return *f;
}

void BM_RfhPointRead(benchmark::State& state) {
  Fixture& f = fixture();
  ControlBlock cb;
  std::vector<uint8_t> area(kLength, 0);
  cb.organisation = kIndexed;
  set_name(&cb, f.path.c_str(), f.path.size());
  set_max_length(&cb, kLength);
  cb.record_area = area.data();
  call(kOpenInput, &cb);
  std::vector<std::string> keys;
  // The same fixed seed is used in BM_SqlitePointRead, so both benchmarks look up the same 4096
  // keys in the same order, built before timing starts.
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(static_cast<int>(rng() % kRecords)));
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, 4096 going back to 0. The record area carries the key in and the
    // record out, so the key is copied in before each read.
    std::memcpy(area.data(), keys[i++ & 4095].data(), kKeyLength);
    call(kReadRandom, &cb);
    // Only the first status character is tested, so any status beginning with '0' counts as
    // success.
    if (cb.status[0] != '0') state.SkipWithError("read failed");
    benchmark::DoNotOptimize(area.data());
  }
  call(kClose, &cb);
}
BENCHMARK(BM_RfhPointRead);

// Opens the handler's own file directly through SQLite, giving the cost of the lookup without the
// handler's layer above it.
void BM_SqlitePointRead(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // The statement the handler prepares for a read by the prime key.
  sqlite3_prepare_v3(db,
                     "SELECT position, k0, a1, s1, a2, s2, a3, s3, data FROM records "
                     "WHERE k0 = ?1 ORDER BY k0 LIMIT 1",
                     -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  std::vector<std::string> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(static_cast<int>(rng() % kRecords)));
  std::vector<uint8_t> area(kLength, 0);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ & 4095];
    sqlite3_bind_blob(s, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("read failed");
    // Column 8 is data, counting position as 0. The copy stands for delivering the record to the
    // caller and must come before the reset, which invalidates the column pointer.
    std::memcpy(area.data(), sqlite3_column_blob(s, 8), static_cast<size_t>(sqlite3_column_bytes(s, 8)));
    sqlite3_reset(s);
    benchmark::DoNotOptimize(area.data());
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePointRead);

void BM_RfhDurableCommit(benchmark::State& state) {
  Fixture& f = fixture();
  ControlBlock cb;
  std::vector<uint8_t> area(kLength, 'd');
  cb.organisation = kIndexed;
  set_name(&cb, f.durable_path.c_str(), f.durable_path.size());
  set_max_length(&cb, kLength);
  cb.record_area = area.data();
  call(kOpenInputOutput, &cb);
  // Static because the library may call this function several times while choosing an iteration
  // count. The durable file keeps its records between those calls, so numbering continues with
  // unused keys.
  static int next = 0;
  for (auto _ : state) {
    std::memcpy(area.data(), key_of(next++).data(), kKeyLength);
    set_current_length(&cb, kLength);
    call(kWrite, &cb);
    if (cb.status[0] != '0') state.SkipWithError("write failed");
    // Phase one and commit take no control block, so their outcome is read from status() and not
    // from cb.status.
    call(kPhaseOne, nullptr);
    call(kCommit, nullptr);
    if (status() != 0) state.SkipWithError("commit failed");
  }
  call(kClose, &cb);
}
// Wall-clock time counts the wait for the disk, which CPU time would miss. It also adds
// "/real_time" to the reported name, which main relies on.
BENCHMARK(BM_RfhDurableCommit)->UseRealTime();

void BM_BareDurableWrite(benchmark::State& state) {
  Fixture& f = fixture();
  std::string p = f.dir + "/bare";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::vector<char> page(4096, 'p');
  off_t at = 0;
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), at) != 4096) state.SkipWithError("pwrite");
    ::fdatasync(fd);
    // Cycles through 256 pages, 1 MiB: offset 1044480 is followed by 0. The file grows during the
    // first pass, and later writes overwrite existing pages.
    at = (at + 4096) % (4096 * 256);
  }
  ::close(fd);
}
BENCHMARK(BM_BareDurableWrite)->UseRealTime();

void BM_SqliteDurableInsert(benchmark::State& state) {
  Fixture& f = fixture();
  std::string p = f.dir + "/SQLITE";
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // FULL makes WAL mode sync the log at every commit. With no BEGIN, each insert below is its own
  // transaction and so pays for one sync.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE IF NOT EXISTS records(position INTEGER PRIMARY KEY, k0 BLOB, "
               "data BLOB NOT NULL); CREATE UNIQUE INDEX IF NOT EXISTS records_k0 ON records(k0);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, "INSERT INTO records(k0, data) VALUES (?1, ?2)", -1,
                     SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  std::vector<char> data(kLength, 's');
  // Continues across repeated calls for the same file; starting again at 0 would violate the
  // unique index on k0.
  static int next = 0;
  for (auto _ : state) {
    std::string k = key_of(next++);
    std::memcpy(data.data(), k.data(), kKeyLength);
    sqlite3_bind_blob(s, 1, k.data(), static_cast<int>(kKeyLength), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, data.data(), kLength, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteDurableInsert)->UseRealTime();

// Real time per iteration by full benchmark name, filled by RatioReporter during the run and read
// by main afterwards.
std::map<std::string, double> g_ns;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // A run without iterations leaves no entry, so main omits the ratios that need it.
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
  const char* commit = "BM_RfhDurableCommit/real_time";
  for (const auto& [base, label] : {std::pair{"BM_BareDurableWrite/real_time", "pwrite + fdatasync"},
                                    std::pair{"BM_SqliteDurableInsert/real_time",
                                              "SQLite's durable insert"}}) {
    // The count checks come first because operator[] would insert a zero for a benchmark filtered
    // out on the command line. Times of 300000 and 150000 print 2.00.
    if (g_ns.count(commit) != 0 && g_ns.count(base) != 0 && g_ns[base] > 0) {
      std::printf("ratio durable commit / %s: %.2f\n", label, g_ns[commit] / g_ns[base]);
    }
  }
  // These names have no "/real_time" suffix because the point reads are registered without
  // UseRealTime; the stored values are still real times.
  if (g_ns.count("BM_RfhPointRead") != 0 && g_ns.count("BM_SqlitePointRead") != 0) {
    std::printf("ratio point read / SQLite's point read: %.2f\n",
                g_ns["BM_RfhPointRead"] / g_ns["BM_SqlitePointRead"]);
  }
  benchmark::Shutdown();
  return 0;
}
