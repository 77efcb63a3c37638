// The database of a region in real task processes: bin/qrvevosk on a region built by the
// fixture whose database is TESTDB (made by the test in ZJRFDIR), the test program UOWPROG
// inserting through SQLGDBH, and the rows read back by a fresh connection of the test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "global/schd/schedule.h"
#include "global/records/schedule_request.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/rfh/test_support.h"
#include "tests/taskproc/region_programs.h"
#include "tests/taskproc/spawn.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;

using Env = std::map<std::string, std::optional<std::string>>;

class RegionDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/database_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The region's files directory (ZJRFDIR of its processes) holds the database.
    files_ = dir_ + "/REG1/files/reg";
    fs::create_directories(dir_ + "/lib");
    fs::create_directories(dir_ + "/files/sys");
    std::ofstream(dir_ + "/files/sys/global.cfg") << "";
    fs::create_directories(files_);
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx_.key() << "\n";
    // The record file handler's registry of units of work is shared through ZJDIR.
    ::setenv("ZJDIR", dir_.c_str(), 1);
    fx_.area()->region_state = kStateNotStarted;
    ASSERT_EQ(fx_.use_database(database()), "");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((files_ + "/TESTDB.db").c_str(), &db), SQLITE_OK);
    const std::string make = std::string("PRAGMA journal_mode=") + journal() + "; CREATE TABLE T(X TEXT)";
    ASSERT_EQ(sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    testing::install_program("UOWPROG");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The name the region's SIT gives, and the journal mode the file is made with.
  virtual std::string database() const { return "TESTDB"; }
  virtual const char* journal() const { return "DELETE"; }

  pid_t start(const Env& steps) {
    Env env = {{"ZJDIR", dir_},
               {"ZJMODP", std::string(QRV_BUILD_DIR "/test/taskprocmsg")},
               {"ZJTRANP", std::string(QRV_BUILD_DIR "/test/taskmods;" QRV_BUILD_DIR "/lib")},
               {"ZJMSGREC", dir_ + "/messages"},
               {"ZJLIBP", std::nullopt},
               {"UOW_MARKS", dir_ + "/marks"},
               {"UOW_FILE_A", dir_ + "/filea"},
               {"UOW_FILE_B", dir_ + "/fileb"}};
    for (const auto& [name, value] : steps) env[name] = value;
    return testing::spawn_program(QRV_BUILD_DIR "/bin/qrvevosk", {"/rREG1", "-rREG1"}, env,
                                  dir_ + "/out" + std::to_string(++processes_));
  }
  Outcome finish(pid_t pid, int n) { return testing::finish_program(pid, dir_ + "/out" + std::to_string(n)); }

  // A transaction of UOWPROG whose steps the process's UOW_STEPS_<id> gives.
  void define(const char* id) { testing::install_transaction(id, "UOWPROG"); }
  static void schedule(const char* id) {
    ScheduleRequest w{};
    std::memcpy(w.transaction, id, 4);
    ASSERT_EQ(schedule_service(&w), 0);
  }
  static void stop_one() {
    ScheduleRequest stop{};
    std::memset(stop.transaction, ' ', 4);
    stop.kind = kScheduleStop;
    ASSERT_EQ(schedule_service(&stop), 0);
  }
  bool wait_for(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fs::exists(path);
  }
  static void release(const std::string& fifo) { std::ofstream(fifo) << "go\n"; }

  // The rows of T as a fresh connection sees them, sorted, joined by ",".
  std::string rows() {
    sqlite3* db = nullptr;
    std::vector<std::string> found;
    if (sqlite3_open_v2((files_ + "/TESTDB.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return "?";
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT X FROM T", -1, &s, nullptr) != SQLITE_OK) return "?";
    while (sqlite3_step(s) == SQLITE_ROW) found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    std::sort(found.begin(), found.end());
    std::string out;
    for (const std::string& r : found) out += (out.empty() ? "" : ",") + r;
    return out;
  }
  std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/" + file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits at most 20 s until `file` has `n` lines.
  void wait_lines(const std::string& file, size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines(file).size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string dir_, files_;
  RegionFixture fx_;
  int processes_ = 0;
};

// The database file in SQLite's rollback-journal mode (its default) and in WAL mode.
class Journals : public RegionDatabase, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* journal() const override { return GetParam(); }
};

// One process runs one transaction of each kind; what each leaves is read back after it ended.
TEST_P(Journals, TheSyncpointCommitsOrRollsBackTheDatabaseWithTheFiles) {
  for (const std::string& f : {dir_ + "/filea", dir_ + "/fileb"}) {
    ASSERT_EQ(rfh::testing::create_file(f, rfh::kIndexed, 8, 8, {0, 4}), "00");
  }
  const Env steps = {
      {"UOW_STEPS_TKEP", "insert kept"},
      {"UOW_STEPS_TABN", "insert abended;abend ABCD"},
      {"UOW_STEPS_TSYN", "insert first;sync;insert second;abend ABCD"},
      {"UOW_STEPS_TRBK", "insert rolled;rollback;insert after"},
      {"UOW_STEPS_TOWN", "insert own;commit;abend ABCD"},
      {"UOW_STEPS_TFIL", "put K001dead;insert withfile;abend ABCD"},
      {"UOW_STEPS_TFOK", "put K002good;insert filed"},
  };
  for (const char* t : {"TKEP", "TABN", "TSYN", "TRBK", "TOWN", "TFIL", "TFOK"}) define(t);
  const pid_t pid = start(steps);
  ASSERT_GT(pid, 0);
  testing::Reaper reap(pid);
  for (const char* t : {"TKEP", "TABN", "TSYN", "TRBK", "TOWN", "TFIL", "TFOK"}) schedule(t);
  stop_one();
  const Outcome r = finish(pid, 1);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(rows(), "after,filed,first,kept") << ::testing::PrintToString(lines("messages"));
  EXPECT_EQ(lines("marks"), std::vector<std::string>{"commit -7"});
  for (const std::string& f : {dir_ + "/filea", dir_ + "/fileb"}) {
    rfh::testing::Block blk(f, rfh::kIndexed, 8);
    ASSERT_EQ(blk.open(rfh::kOpenInput), "00");
    blk.key_at(0, "K001");
    EXPECT_NE(blk.op(rfh::kReadRandom), "00") << f;   // rolled back with the database
    blk.key_at(0, "K002");
    EXPECT_EQ(blk.op(rfh::kReadRandom), "00") << f;
    blk.close();
  }
}

// A database commit that fails at the task's end is the syncpoint's failure ("SP0010"); the
// files were committed before it and stay so.
TEST_P(Journals, AFailedDatabaseCommitIsReportedAndLeavesTheFilesCommitted) {
  for (const std::string& f : {dir_ + "/filea", dir_ + "/fileb"}) {
    ASSERT_EQ(rfh::testing::create_file(f, rfh::kIndexed, 8, 8, {0, 4}), "00");
  }
  define("TINT");
  const pid_t pid = start({{"UOW_STEPS_TINT", "put K003kept;insert lost;interrupt"}});
  ASSERT_GT(pid, 0);
  testing::Reaper reap(pid);
  schedule("TINT");
  stop_one();
  const Outcome r = finish(pid, 1);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(rows(), "");
  const std::vector<std::string> m = lines("messages");
  EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string& l) { return l.rfind("SP0010", 0) == 0; }))
      << ::testing::PrintToString(m);
  rfh::testing::Block blk(dir_ + "/filea", rfh::kIndexed, 8);
  ASSERT_EQ(blk.open(rfh::kOpenInput), "00");
  blk.key_at(0, "K003");
  EXPECT_EQ(blk.op(rfh::kReadRandom), "00");
  blk.close();
}

TEST_P(Journals, AKilledProcessLosesItsUncommittedWork) {
  define("TKIL");
  const std::string fifo = dir_ + "/hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = start({{"UOW_STEPS_TKIL", "insert lost;wait " + fifo}});
  ASSERT_GT(pid, 0);
  testing::Reaper reap(pid);
  schedule("TKIL");
  const bool ready = wait_for(fifo + ".ready");
  ::kill(pid, SIGKILL);
  const Outcome r = finish(pid, 1);
  ASSERT_TRUE(ready) << r.out;
  EXPECT_EQ(rows(), "");
  // Nothing of the dead process holds the database: a writer gets it at once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((files_ + "/TESTDB.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO T VALUES('later')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(rows(), "later");
}

// Two processes insert: the second one's insert waits until the first one's task ends and
// its syncpoint commits, then goes on; both rows are kept.
TEST_P(Journals, ASecondWriterWaitsForTheFirstsSyncpoint) {
  define("TONE");
  define("TTWO");
  const std::string fifo = dir_ + "/hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Env steps = {{"UOW_STEPS_TONE", "insert one;wait " + fifo},
                     {"UOW_STEPS_TTWO", "mark before;insert two;mark after"}};
  const pid_t first = start(steps);
  ASSERT_GT(first, 0);
  testing::Reaper reap1(first);
  schedule("TONE");
  ASSERT_TRUE(wait_for(fifo + ".ready"));
  const pid_t second = start(steps);
  ASSERT_GT(second, 0);
  testing::Reaper reap2(second);
  schedule("TTWO");
  wait_lines("marks", 1);  // the file can exist before its first line is written
  // The second insert is held while the first unit of work is open (one that did not wait
  // would fail busy: no "after", no row "two").
  EXPECT_EQ(lines("marks"), std::vector<std::string>{"before"});
  EXPECT_EQ(rows(), "");
  release(fifo);
  wait_lines("marks", 2);
  EXPECT_EQ(lines("marks"), (std::vector<std::string>{"before", "after"}));
  stop_one();
  stop_one();
  const Outcome r1 = finish(first, 1), r2 = finish(second, 2);
  EXPECT_EQ(r1.code, 0) << r1.out;
  EXPECT_EQ(r2.code, 0) << r2.out;
  EXPECT_EQ(rows(), "one,two");
}

INSTANTIATE_TEST_SUITE_P(RegionDatabase, Journals, ::testing::Values("DELETE", "WAL"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

struct Unattachable {
  const char* name;
  std::string database;
  std::string said;
};
void PrintTo(const Unattachable& c, std::ostream* os) { *os << c.name; }

class WithoutItsDatabase : public RegionDatabase,
                           public ::testing::WithParamInterface<Unattachable> {
 protected:
  std::string database() const override { return GetParam().database; }
};

// A process that cannot attach the region's database runs no task: not the start-up phase,
// so the starting region ends; its message names the database and the SQLCODE.
TEST_P(WithoutItsDatabase, NoTaskProcessStarts) {
  const pid_t pid = start({{"UOW_STEPS", "mark ran"}});
  const Outcome r = finish(pid, 1);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_EQ(fx_.area()->region_state, kStateEnded);
  std::vector<std::string> m = lines("messages");
  ASSERT_FALSE(m.empty()) << r.out;
  EXPECT_EQ(m.front().substr(0, 6), "KC0006");
  EXPECT_NE(m.front().find(GetParam().said), std::string::npos) << m.front();
  EXPECT_TRUE(lines("marks").empty());
}

INSTANTIATE_TEST_SUITE_P(
    RegionDatabase, WithoutItsDatabase,
    ::testing::Values(Unattachable{"Missing", "NOSUCH", "NOSUCH|-1"},
                      Unattachable{"Path", "../X", "../X|-2"}),
    [](const ::testing::TestParamInfo<Unattachable>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qrv
