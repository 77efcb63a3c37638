// Queue commands of an application program in a harness task, one process, traces off, the
// queue files open before timing, against the database work they stand for:
//   TsAppend: a 100-byte temporary-storage append to a queue without definition (ZJTSNR).
//   SqliteAppend: the same on a WAL database with synchronous=NORMAL: an fcntl lock, SELECT
//     of the header, INSERT of the item, UPDATE of the header, unlock; statements prepared once.
//   TdPairSyncpoint: a transient-data write and read on a recoverable queue, then a syncpoint.
//   SqlitePairFull: one transaction making the same row changes under synchronous=FULL.
//   AppendProcesses/N: N task processes appending to a queue each; items per second in all.
// The last lines give the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "bench/ratio_reporter.h"
#include "global/process_state.h"
#include "global/records/tmp_records.h"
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
  CallPin pins[3];
  uint32_t task = 0;

  Fixture() {
    char tmpl[] = "/tmp/queue_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* v : {"ZJDIR", "ZJRDTP", "ZJFILEP"}) ::setenv(v, dir.c_str(), 1);
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/qmods").c_str(), 1);
    h = std::make_unique<TaskHarness>();
    if (!h->ok()) {
      error = h->error();
      return;
    }
    error = h->region().use_queue_files(dir);
    const char* modules[3][2] = {{"qrveexin", "QRVEEXIN"}, {"qrvesync", "QRVESYNC"},
                                 {"qrvetstd", "QRVETSTD"}};
    for (int i = 0; i < 3 && error.empty(); ++i) {
      if (!loader().load(modules[i][0]).ok() || !loader().enter(modules[i][1], &pins[i]).ok()) {
        error = modules[i][0];
        break;
      }
      reinterpret_cast<int32_t (*)(ExecVector*)>(pins[i].address())(&h->vector());
    }
    TdQueueEntry e{};
    std::memcpy(e.name, "RTDQ", 4);
    e.recoverable = 1;
    TmpRequest r{};
    r.function = kTmpTdQueues;
    r.operation = kOpAdd;
    r.entry = &e;
    h->vector().anchor->kj_tmp(&r);
    h->define_program("QPROG");
    set_program_hook(reinterpret_cast<void (*)(void*)>(&trampoline));
    RegionArea* a = h->region().area();
    a->command_trace = a->queue_trace = a->storage_trace = a->participant_trace = 0;
  }
  void run(std::function<void(vosk::Program&)> body) {
    g_body = std::move(body);
    h->block().task_number = ++task;
    h->run("QPROG");
    g_body = nullptr;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Appends `n` items to queues of `prefix`, a new queue every 60000 items.
bool appends(vosk::Program& p, const std::string& prefix, long n, const std::string& data,
             long* done) {
  char name[32];
  for (long i = 0; i < n; ++i, ++*done) {
    std::snprintf(name, sizeof name, "%-4.4s%04d", prefix.c_str(),
                  static_cast<int>(*done / 60000 % 10000));
    vosk_ts_write(p.raw(), name, data.data(), static_cast<uint16_t>(data.size()), nullptr, 0, 0,
                  nullptr);
    if (vosk::resp(p.eib()) != 0) return false;
  }
  return true;
}

void BM_TsAppend(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string data(100, 'd');
  f.run([&](vosk::Program& p) {
    static long done = 0;
    appends(p, "BNCH", 1, data, &done);  // opens the file before timing
    for (auto _ : state) {
      if (!appends(p, "BNCH", 1, data, &done)) state.SkipWithError("append failed");
    }
  });
}
BENCHMARK(BM_TsAppend);

sqlite3* open_db(const std::string& path, const char* sync) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, (std::string("PRAGMA synchronous=") + sync).c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS records (k BLOB PRIMARY KEY, data BLOB) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  return db;
}
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  return s;
}
// The header row of a queue: key and the 6 bytes after it.
void insert_header(sqlite3_stmt* ins, const uint8_t key[11], const uint8_t header[6]) {
  sqlite3_bind_blob(ins, 1, key, 11, SQLITE_TRANSIENT);
  sqlite3_bind_blob(ins, 2, header, 6, SQLITE_TRANSIENT);
  sqlite3_step(ins);
  sqlite3_reset(ins);
}
// The item row of number `n`: the key of `item` with its number set, the rest its data.
void bind_item(sqlite3_stmt* ins, std::vector<uint8_t>& item, uint16_t n) {
  item[9] = static_cast<uint8_t>(n >> 8);
  item[10] = static_cast<uint8_t>(n);
  sqlite3_bind_blob(ins, 1, item.data(), 11, SQLITE_STATIC);
  sqlite3_bind_blob(ins, 2, item.data() + 11, static_cast<int>(item.size() - 11), SQLITE_STATIC);
}
bool step(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// A database of queue rows: one queue's header row inserted, the insert and update
// statements prepared, an item row of 100 data bytes under the queue's key.
struct QueueDb {
  // A new database for every run of a benchmark (the runs that size it included).
  QueueDb(const std::string& path, const char* sync, uint8_t type, const char* name4, char fill)
      : db(open_db(path + std::to_string(++runs), sync)),
        ins(prepare(db, "INSERT INTO records (k, data) VALUES (?1, ?2)")),
        upd(prepare(db, "UPDATE records SET data = ?2 WHERE k = ?1")),
        item(11 + 2 + 100, static_cast<uint8_t>(fill)) {
    key[0] = type;
    std::memcpy(key + 1, name4, 4);
    insert_header(ins, key, header);
    std::memcpy(item.data(), key, 9);
  }
  ~QueueDb() {
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    sqlite3_close(db);
  }
  // The header row rewritten.
  void update_header() {
    sqlite3_bind_blob(upd, 1, key, 11, SQLITE_STATIC);
    sqlite3_bind_blob(upd, 2, header, 6, SQLITE_STATIC);
    step(upd);
  }
  sqlite3* db;
  sqlite3_stmt* ins;
  sqlite3_stmt* upd;
  uint8_t key[11] = {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0};
  uint8_t header[6] = {};
  std::vector<uint8_t> item;
  static inline int runs = 0;
};

void BM_SqliteAppend(benchmark::State& state) {
  Fixture& f = fixture();
  QueueDb q(f.dir + "/append.db", "NORMAL", 2, "BNCH", 'd');
  const int lock_fd = ::open((f.dir + "/append-lock").c_str(), O_RDWR | O_CREAT, 0660);
  sqlite3_stmt* sel = prepare(q.db, "SELECT data FROM records WHERE k = ?1");
  uint32_t count = 0;
  for (auto _ : state) {
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_len = 1;
    ::fcntl(lock_fd, F_SETLKW, &l);
    sqlite3_bind_blob(sel, 1, q.key, 11, SQLITE_STATIC);
    if (sqlite3_step(sel) == SQLITE_ROW) std::memcpy(q.header, sqlite3_column_blob(sel, 0), 6);
    sqlite3_reset(sel);
    ++count;
    q.item[8] = static_cast<uint8_t>('0' + count / 65536);
    bind_item(q.ins, q.item, static_cast<uint16_t>(count));
    if (!step(q.ins)) state.SkipWithError("insert failed");
    q.header[2] = static_cast<uint8_t>(count >> 8);
    q.header[3] = static_cast<uint8_t>(count);
    q.update_header();
    l.l_type = F_UNLCK;
    ::fcntl(lock_fd, F_SETLK, &l);
  }
  sqlite3_finalize(sel);
  ::close(lock_fd);
}
BENCHMARK(BM_SqliteAppend);

void BM_TdPairSyncpoint(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string data(100, 't');
  f.run([&](vosk::Program& p) {
    std::vector<char> area(200);
    auto pair = [&] {
      vosk_td_write(p.raw(), "RTDQ", data.data(), 100, nullptr);
      uint16_t len = 200;
      vosk_td_read(p.raw(), "RTDQ", area.data(), nullptr, &len, nullptr);
      const bool ok = vosk::resp(p.eib()) == 0;
      vosk_syncpoint(p.raw(), 0);
      return ok;
    };
    pair();
    for (auto _ : state) {
      if (!pair()) state.SkipWithError("write and read failed");
    }
  });
}
BENCHMARK(BM_TdPairSyncpoint);

void BM_SqlitePairFull(benchmark::State& state) {
  Fixture& f = fixture();
  QueueDb q(f.dir + "/pair.db", "FULL", 4, "RTDQ", 't');
  sqlite3_stmt* begin = prepare(q.db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(q.db, "COMMIT");
  sqlite3_stmt* del = prepare(q.db, "DELETE FROM records WHERE k = ?1");
  uint16_t count = 0;
  for (auto _ : state) {
    step(begin);
    // The write: the item inserted, the header's count rewritten.
    ++count;
    bind_item(q.ins, q.item, count);
    step(q.ins);
    q.header[2] = static_cast<uint8_t>(count >> 8);
    q.header[3] = static_cast<uint8_t>(count);
    q.update_header();
    // The read: the item deleted, the header's last item read rewritten.
    sqlite3_bind_blob(del, 1, q.item.data(), 11, SQLITE_STATIC);
    step(del);
    q.header[4] = q.header[2];
    q.header[5] = q.header[3];
    q.update_header();
    if (!step(commit)) state.SkipWithError("commit failed");
  }
  for (sqlite3_stmt* s : {begin, commit, del}) sqlite3_finalize(s);
}
BENCHMARK(BM_SqlitePairFull);

// N forked task processes, each appending 2000 items to a queue of its own; the wall time
// from the first fork to the last exit.
void BM_AppendProcesses(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const int n = static_cast<int>(state.range(0));
  constexpr long kEach = 2000;
  // Nothing open in the parent for the children to inherit.
  f.h->vector().pc.function = 0xFE;
  reinterpret_cast<int32_t (*)(ExecVector*)>(f.pins[2].address())(&f.h->vector());
  f.h->vector().pc.function = 0;
  static int round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<pid_t> kids;
    for (int who = 0; who < n; ++who) {
      kids.push_back(fork_child([&f, who] {
        if (!f.h->become_task_process()) return 90;
        GlobalRequestAnchor* a = f.h->region().anchor();
        bool ok = false;
        const std::string data(100, 'p');
        f.run([&](vosk::Program& p) {
          long done = 0;
          char prefix[8];
          std::snprintf(prefix, sizeof prefix, "%c%03d", 'A' + who, round % 1000);
          ok = appends(p, prefix, kEach, data, &done);
        });
        f.h->block().request = 2;
        a->kj_greq(&f.h->block());
        return ok ? 0 : 10;
      }));
    }
    for (pid_t k : kids) {
      if (wait_child(k, 600000) != 0) state.SkipWithError("an appender failed");
    }
  }
  state.counters["items_per_s"] =
      benchmark::Counter(static_cast<double>(n * kEach) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendProcesses)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  qrv::bench::RatioReporter reporter;
  reporter.add("BM_TsAppend", "BM_SqliteAppend", "temporary-storage append / database append",
               " (target at most 2)");
  reporter.add("BM_TdPairSyncpoint", "BM_SqlitePairFull",
               "transient-data pair with syncpoint / one FULL transaction");
  qrv::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ec;
  std::filesystem::remove_all(fixture().dir, ec);
  return 0;
}
