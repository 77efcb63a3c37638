// Units of work: rollback, commit, dead owners backed out or completed, engine errors.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::Helper;
using testing::TempDir;

constexpr uint16_t kMax = 20;

// Every record in the order of each key, with positions and statuses.
std::string dump(Block& b, int keys = 3) {
  std::string out;
  for (int k = 0; k < keys; ++k) {
    b.put(std::string(kMax, '\0')).key_of_reference(static_cast<uint16_t>(k));
    out += "key" + std::to_string(k) + ":";
    std::string s = b.op(kStartNotLess);
    if (s != "00") {
      out += s + " | ";
      continue;
    }
    for (;;) {
      s = b.op(kReadNext);
      if (s != "00" && s != "02") break;
      out += std::to_string(record_position(b.cb)) + "=" + b.record() + "/" + s + " ";
    }
    out += s + " | ";
  }
  return out;
}

// Changes in both files within one unit of work: a write, a rewrite changing a duplicate
// key, a delete, a delete then a write of one key, a rewrite changing a unique key.
std::string change_both(Block& f, Block& g) {
  std::string s;
  s += f.put("40bB4x").op(kWrite);
  s += f.put("10bA1X").op(kRewrite);
  s += f.put("20").op(kDelete);
  s += g.put("10").op(kDelete);
  s += g.put("10cC1Y").op(kWrite);
  s += g.put("20bZ2y").op(kRewrite);
  return s;
}

// Two recoverable files F and G and a non-recoverable H: prime key at 0 (2 bytes), alternate
// key 1 at 2 (1 byte, duplicates), alternate key 2 at 3 (2 bytes, unique). Seeded and
// committed by a helper process, so that the test process has nothing open before it forks.
class UnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string* p : {&f_, &g_}) {
      ASSERT_EQ(testing::create_file(*p, kIndexed, 6, kMax, {0, 2}, {{2, 1, true}, {3, 2, false}}),
                "00");
    }
    ASSERT_EQ(testing::create_file(h_, kIndexed, 6, kMax, {0, 2}, {{2, 1, true}, {3, 2, false}},
                                   false),
              "00");
    Helper seed([this](Helper::Channel& ch) {
      Block f(f_, kIndexed, kMax), g(g_, kIndexed, kMax);
      f.open();
      g.open();
      std::string s;
      for (const char* r : {"10aA1x", "20bB2x", "30aA3x"}) s += f.put(r).op(kWrite);
      for (const char* r : {"10aA1y", "20bB2y"}) s += g.put(r).op(kWrite);
      s += f.op(kCommit);
      ch.say(s);
    });
    ASSERT_EQ(seed.hear(), "000002000000");  // 30aA3x repeats the alternate key a
    seed.join();
  }

  std::string probe(const std::string& path, const std::vector<std::string>& keys) {
    std::vector<std::string> args = {path, std::to_string(kMax)};
    args.insert(args.end(), keys.begin(), keys.end());
    return testing::run_program(std::string(QRV_BUILD_DIR) + "/test/rfh_probe", args);
  }

  TempDir dir_;
  std::string f_ = dir_.at("FILEF"), g_ = dir_.at("FILEG"), h_ = dir_.at("FILEH");
};

TEST_F(UnitTest, RollbackRestoresBothFilesExactly) {
  Block f(f_, kIndexed, kMax), g(g_, kIndexed, kMax), h(h_, kIndexed, kMax);
  ASSERT_EQ(f.open(), "00");
  ASSERT_EQ(g.open(), "00");
  ASSERT_EQ(h.open(), "00");
  std::string f_before = dump(f), g_before = dump(g);
  ASSERT_EQ(change_both(f, g), "020000000000");
  ASSERT_EQ(h.put("10aA1h").op(kWrite), "00");
  ASSERT_NE(dump(f), f_before);
  ASSERT_EQ(g.close(), "00");  // a closed file still belongs to the unit of work
  EXPECT_EQ(f.op(kRollback), "00");
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(dump(f), f_before);
  ASSERT_EQ(g.open(), "00");
  EXPECT_EQ(dump(g), g_before);
  // The non-recoverable file kept its change.
  EXPECT_EQ(h.put("10").op(kReadRandom), "00");
  EXPECT_EQ(h.record(), "10aA1h");
  // The keys freed by the rollback can be used again.
  EXPECT_EQ(f.put("40bB4x").op(kWrite), "02");
  EXPECT_EQ(f.op(kCommit), "00");
}

TEST_F(UnitTest, CommitSurvivesReopenInAnotherProcess) {
  Block f(f_, kIndexed, kMax), g(g_, kIndexed, kMax);
  ASSERT_EQ(f.open(), "00");
  ASSERT_EQ(g.open(), "00");
  ASSERT_EQ(change_both(f, g), "020000000000");
  EXPECT_EQ(call(kPhaseOne, nullptr), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(call(kCommit, nullptr), 0);
  EXPECT_EQ(status(), 0);
  ASSERT_EQ(f.close(), "00");
  ASSERT_EQ(g.close(), "00");
  EXPECT_EQ(probe(f_, {"10", "20", "40"}), "open:00\n00:10bA1X\n23:\n00:40bB4x\n");
  EXPECT_EQ(probe(g_, {"10", "20"}), "open:00\n00:10cC1Y\n00:20bZ2y\n");
  // A later rollback does not undo what was committed.
  ASSERT_EQ(f.open(), "00");
  EXPECT_EQ(f.op(kRollback), "00");
  EXPECT_EQ(f.put("40").op(kReadRandom), "00");
}

// The changing helper: opens both files, changes them, says "changed" and waits to die.
Helper changer(const std::string& f_path, const std::string& g_path, const char* kill_at = nullptr,
               bool commit = false, bool wait_first = false) {
  return Helper([=](Helper::Channel& ch) {
    if (wait_first && !ch.wait()) return;
    if (kill_at != nullptr) ::setenv("ZJRFH_KILL_AT", kill_at, 1);
    Block f(f_path, kIndexed, kMax), g(g_path, kIndexed, kMax);
    f.open();
    g.open();
    ch.say("changed " + change_both(f, g));
    if (commit) {
      call(kPhaseOne, nullptr);
      call(kCommit, nullptr);  // dies at the kill point
      ch.say("committed");
    }
    ch.wait();
  });
}

TEST_F(UnitTest, AKilledOwnersChangesAreBackedOutWhenTheirKeyIsLocked) {
  // A is forked first and waits; then this process opens both files; A changes them and is
  // killed; this process's lock of a key A changed backs A's unit of work out in both files.
  Helper a = changer(f_, g_, nullptr, false, true);
  Block f(f_, kIndexed, kMax), g(g_, kIndexed, kMax);
  ASSERT_EQ(f.open(), "00");
  ASSERT_EQ(g.open(), "00");
  std::string before = dump(f) + "|" + dump(g);
  a.go();
  ASSERT_EQ(a.hear(), "changed 020000000000");
  ASSERT_NE(dump(f) + "|" + dump(g), before);  // unlocked reads see A's changes
  a.kill9();
  EXPECT_EQ(f.put("10").key_of_reference(0).op(kReadRandomLock), "00");
  EXPECT_EQ(f.record(), "10aA1x");
  EXPECT_EQ(dump(f) + "|" + dump(g), before);
  EXPECT_EQ(f.op(kRollback), "00");
}

TEST_F(UnitTest, AKilledOwnersChangesAreBackedOutAtTheNextOpen) {
  std::string before_f = probe(f_, {"10", "20", "30", "40"});
  std::string before_g = probe(g_, {"10", "20"});
  Helper a = changer(f_, g_);
  ASSERT_EQ(a.hear(), "changed 020000000000");
  a.kill9();
  EXPECT_EQ(probe(f_, {"10", "20", "30", "40"}), before_f);
  EXPECT_EQ(probe(g_, {"10", "20"}), before_g);
  // And the keys are free for others.
  Helper c([this](Helper::Channel& ch) {
    Block f(f_, kIndexed, kMax);
    f.open();
    std::string s = f.put("40bB4z").op(kWrite);
    s += f.put("20").op(kReadRandomLock);
    s += f.op(kCommit);
    ch.say(s);
  });
  EXPECT_EQ(c.hear(), "020000");
}

TEST_F(UnitTest, AnOwnerKilledAfterItsCommitRecordKeepsItsChanges) {
  Helper a = changer(f_, g_, "after-commit-record", true);
  ASSERT_EQ(a.hear(), "changed 020000000000");
  EXPECT_EQ(a.hear(), "(gone)");  // killed at the point
  a.join();
  EXPECT_EQ(probe(f_, {"10", "20", "40"}), "open:00\n00:10bA1X\n23:\n00:40bB4x\n");
  EXPECT_EQ(probe(g_, {"10", "20"}), "open:00\n00:10cC1Y\n00:20bZ2y\n");
  // Its undo rows are gone: a fresh unit of work that rolls back leaves the changes.
  Helper c([this](Helper::Channel& ch) {
    Block f(f_, kIndexed, kMax);
    f.open();
    std::string s = f.put("10").op(kReadRandomLock);
    s += f.op(kRollback);
    s += f.put("10").op(kReadRandom);
    ch.say(s + f.record());
  });
  EXPECT_EQ(c.hear(), "00000010bA1X");
}

// A committer killed around the sync of its commit: after its SQLite commit and before the
// sync, or after the sync with its locks still held. Its commit point has passed, so another
// process and a fresh open see the whole unit, in one file or in two.
struct CommitKill {
  const char* point;
  bool two_files;
};

void PrintTo(const CommitKill& c, std::ostream* os) {
  *os << c.point << (c.two_files ? ", two files" : ", one file");
}

class CommitKillTest : public UnitTest, public ::testing::WithParamInterface<CommitKill> {};

TEST_P(CommitKillTest, TheWholeUnitIsSeenByOthersAndAfterAFreshOpen) {
  const CommitKill c = GetParam();
  Helper a([&](Helper::Channel& ch) {
    ::setenv("ZJRFH_KILL_AT", c.point, 1);
    Block f(f_, kIndexed, kMax), g(g_, kIndexed, kMax);
    f.open();
    g.open();
    std::string s;
    if (c.two_files) {
      s = change_both(f, g);
    } else {
      s = f.put("40bB4x").op(kWrite);
      s += f.put("10bA1X").op(kRewrite);
      s += f.put("20").op(kDelete);
    }
    ch.say("changed " + s);
    call(kPhaseOne, nullptr);
    call(kCommit, nullptr);  // dies at the point
    ch.say("committed");
  });
  ASSERT_EQ(a.hear(), c.two_files ? "changed 020000000000" : "changed 020000");
  EXPECT_EQ(a.hear(), "(gone)");
  a.join();
  // Another process locks what the unit changed and finds it as the unit left it.
  Helper other([this](Helper::Channel& ch) {
    Block f(f_, kIndexed, kMax), g(g_, kIndexed, kMax);
    f.open();
    g.open();
    std::string s = f.put("10").op(kReadRandomLock);
    s += f.record() + " ";
    s += f.put("20").op(kReadRandomLock) + " ";
    s += g.put("10").op(kReadRandomLock);
    s += g.record() + " ";
    s += f.op(kRollback);
    ch.say(s);
  });
  EXPECT_EQ(other.hear(), c.two_files ? "0010bA1X 23 0010cC1Y 00" : "0010bA1X 23 0010aA1y 00");
  EXPECT_EQ(probe(f_, {"10", "20", "40"}), "open:00\n00:10bA1X\n23:\n00:40bB4x\n");
  EXPECT_EQ(probe(g_, {"10", "20"}), c.two_files ? "open:00\n00:10cC1Y\n00:20bZ2y\n"
                                                 : "open:00\n00:10aA1y\n00:20bB2y\n");
}

INSTANTIATE_TEST_SUITE_P(
    Points, CommitKillTest,
    ::testing::Values(CommitKill{"before-commit-sync", false},
                      CommitKill{"after-commit-sync", false},
                      CommitKill{"before-commit-sync", true},
                      CommitKill{"after-commit-sync", true}),
    [](const ::testing::TestParamInfo<CommitKill>& i) {
      return std::string(i.param.point[0] == 'b' ? "BeforeSync" : "AfterSync") +
             (i.param.two_files ? "TwoFiles" : "OneFile");
    });

TEST_F(UnitTest, AnEngineErrorMakesTheUnitOfWorkUnusable) {
  // A trigger makes the engine refuse inserts of one key.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(f_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.k0 = X'3939' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Block f(f_, kIndexed, kMax);
  ASSERT_EQ(f.open(), "00");
  ASSERT_EQ(f.put("40bB4x").op(kWrite), "02");
  EXPECT_EQ(f.put("99aZ9x").op(kWrite), "30");
  EXPECT_NE(status(), 0);
  // The message log names the file and the engine's reason.
  std::string log = testing::read_text(dir_.at("qrvmsg.log"));
  EXPECT_NE(log.find("ZJRF0002E File " + f_ + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  EXPECT_EQ(f.op(kPhaseOne), "30");
  EXPECT_EQ(f.op(kCommit), "30");
  EXPECT_NE(status(), 0);
  EXPECT_EQ(f.op(kRollback), "00");
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(f.put("40").op(kReadRandom), "23");
}

TEST_F(UnitTest, AnUnfinishedUnitOfWorkIsRolledBackAtExit) {
  Helper a([this](Helper::Channel& ch) {
    Block f(f_, kIndexed, kMax);
    f.open();
    ch.say(f.put("40bB4x").op(kWrite));
    std::exit(0);  // a normal end: the exit handler rolls back
  });
  EXPECT_EQ(a.hear(), "02");
  EXPECT_EQ(a.join(), 0);
  EXPECT_EQ(probe(f_, {"40"}), "open:00\n23:\n");
  // The side files SQLite makes take the file's mode.
  for (const char* side : {"", "-lock"}) {
    struct stat st;
    ASSERT_EQ(::stat((f_ + side).c_str(), &st), 0) << side;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << side;
  }
}

TEST_F(UnitTest, SideFilesTakeTheFilesMode) {
  Block f(f_, kIndexed, kMax);
  ASSERT_EQ(f.open(), "00");
  ASSERT_EQ(f.put("40bB4x").op(kWrite), "02");
  for (const char* side : {"-wal", "-shm"}) {
    struct stat st;
    ASSERT_EQ(::stat((f_ + side).c_str(), &st), 0) << side;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << side;
  }
  EXPECT_EQ(f.op(kRollback), "00");
}

TEST(KilledWriterTest, ANonRecoverableFileKeepsAPrefixOfWholeRecords) {
  TempDir dir;
  std::string path = dir.at("LOOP");
  ASSERT_EQ(testing::create_file(path, kIndexed, 8, 64, {0, 8}, {}, false), "00");
  Helper w([&](Helper::Channel& ch) {
    Block f(path, kIndexed, 64);
    f.open();
    ch.say("open");
    char key[16];
    for (int i = 0;; ++i) {
      std::snprintf(key, sizeof key, "%08d", i);
      f.put(std::string(key) + std::string(56, static_cast<char>('a' + i % 26))).op(kWrite);
      if (i == 200) ch.say("200");
    }
  });
  ASSERT_EQ(w.hear(), "open");
  ASSERT_EQ(w.hear(), "200");
  w.kill9();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT k0, data FROM records ORDER BY position", -1, &s,
                               nullptr),
            SQLITE_OK);
  int n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    char key[16];
    std::snprintf(key, sizeof key, "%08d", n);
    std::string k(reinterpret_cast<const char*>(sqlite3_column_blob(s, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    std::string d(reinterpret_cast<const char*>(sqlite3_column_blob(s, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(s, 1)));
    ASSERT_EQ(k, key);
    ASSERT_EQ(d, std::string(key) + std::string(56, static_cast<char>('a' + n % 26)));
    ++n;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_GT(n, 200);
}

// A file of an older container version, as rfhcreate made it then: prime key at 0 (2 bytes),
// unique alternate key at 3 (2 bytes), recoverable, holding 10aA1x and 20bB2x. Version 1 keeps
// its undo rows in a rowid table with an index; both number the records by AUTOINCREMENT.
void make_old_file(const std::string& path, int version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string v = std::to_string(version);
  const std::string undo =
      version == 1
          ? "CREATE TABLE undo(seq INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER NOT NULL, "
            "nonce INTEGER NOT NULL, op INTEGER NOT NULL, position INTEGER NOT NULL, k0 BLOB, "
            "a1 BLOB, s1 INTEGER, a2 BLOB, s2 INTEGER, a3 BLOB, s3 INTEGER, data BLOB);"
            "CREATE INDEX undo_unit ON undo(slot, nonce, seq);"
          : "CREATE TABLE undo(slot INTEGER NOT NULL, nonce INTEGER NOT NULL, seq INTEGER NOT NULL, "
            "op INTEGER NOT NULL, position INTEGER NOT NULL, k0 BLOB, a1 BLOB, s1 INTEGER, "
            "a2 BLOB, s2 INTEGER, a3 BLOB, s3 INTEGER, data BLOB, PRIMARY KEY(slot, nonce, seq)) "
            "WITHOUT ROWID;";
  const std::string schema =
      "PRAGMA application_id = 1364350534; PRAGMA user_version = " + v +
      "; PRAGMA journal_mode = WAL;"
      "BEGIN;"
      "CREATE TABLE meta(id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL, "
      "organisation INTEGER NOT NULL, recording_mode INTEGER NOT NULL, "
      "min_length INTEGER NOT NULL, max_length INTEGER NOT NULL, recoverable INTEGER NOT NULL, "
      "keys TEXT NOT NULL, durable INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE records(position INTEGER PRIMARY KEY AUTOINCREMENT, k0 BLOB, a1 BLOB, "
      "s1 INTEGER, a2 BLOB, s2 INTEGER, a3 BLOB, s3 INTEGER, data BLOB NOT NULL);" +
      undo +
      "CREATE UNIQUE INDEX records_k0 ON records(k0);"
      "CREATE UNIQUE INDEX records_a1 ON records(a1);"
      "INSERT INTO meta(id, version, organisation, recording_mode, min_length, max_length, "
      "recoverable, keys) VALUES (1, " + v + ", 2, 0, 6, 20, 1, '0,2,0;3,2,0');"
      "INSERT INTO records(k0, a1, data) VALUES (X'3130', X'4131', X'313061413178'),"
      "(X'3230', X'4232', X'323062423278');"
      "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  ::chmod(path.c_str(), 0660);
}

int user_version(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  int v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    v = sqlite3_column_int(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

TEST(OldFileTest, AVersion1FileBacksOutAKilledUnitAndKeepsWorking) {
  TempDir dir;
  std::string path = dir.at("OLD");
  make_old_file(path, 1);
  auto probe = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> args = {path, "20"};
    args.insert(args.end(), keys.begin(), keys.end());
    return testing::run_program(std::string(QRV_BUILD_DIR) + "/test/rfh_probe", args);
  };
  ASSERT_EQ(probe({"10", "20"}), "open:00\n00:10aA1x\n00:20bB2x\n");
  // A unit of work of a process that is killed: a write, a rewrite and a delete.
  Helper a([&](Helper::Channel& ch) {
    Block f(path, kIndexed, 20);
    std::string s = f.open();
    s += f.put("30cC3x").op(kWrite);
    s += f.put("10aZ1x").op(kRewrite);
    s += f.put("20").op(kDelete);
    ch.say(s);
    ch.wait();
  });
  ASSERT_EQ(a.hear(), "00000000");
  a.kill9();
  EXPECT_EQ(probe({"10", "20", "30"}), "open:00\n00:10aA1x\n00:20bB2x\n23:\n");
  // It keeps working as a version-1 file: a unit commits, another rolls back.
  Helper c([&](Helper::Channel& ch) {
    Block f(path, kIndexed, 20);
    std::string s = f.open();
    s += f.put("30cC3x").op(kWrite);
    s += f.op(kCommit);
    s += f.put("20").op(kDelete);
    s += f.op(kRollback);
    ch.say(s);
  });
  EXPECT_EQ(c.hear(), "0000000000");
  EXPECT_EQ(probe({"10", "20", "30"}), "open:00\n00:10aA1x\n00:20bB2x\n00:30cC3x\n");
  EXPECT_EQ(user_version(path), 1);
  // A new file is of version 3.
  std::string fresh = dir.at("NEW");
  ASSERT_EQ(testing::create_file(fresh, kIndexed, 6, 20, {0, 2}), "00");
  EXPECT_EQ(user_version(fresh), 3);
}

// Positions are never given twice, in files of each container version: not after a delete of
// the highest record, a rollback of its write, or a reopen.
class PositionTest : public ::testing::TestWithParam<int> {};

TEST_P(PositionTest, NoPositionIsGivenTwice) {
  TempDir dir;
  std::string path = dir.at("POSV");
  const int version = GetParam();
  if (version < 3) {
    make_old_file(path, version);
  } else {
    ASSERT_EQ(testing::create_file(path, kIndexed, 6, 20, {0, 2}, {{3, 2, false}}), "00");
  }
  Block f(path, kIndexed, 20);
  ASSERT_EQ(f.open(), "00");
  auto write = [&](const char* r) {
    EXPECT_EQ(f.put(r).op(kWrite), "00") << r;
    return record_position(f.cb);
  };
  if (version == 3) {
    write("10aA1x");
    write("20bB2x");
  }
  uint32_t p30 = write("30cC3x");
  EXPECT_EQ(f.put("30").op(kDelete), "00");
  EXPECT_EQ(f.op(kCommit), "00");
  uint32_t p40 = write("40dD4x");
  EXPECT_GT(p40, p30);
  EXPECT_EQ(f.op(kCommit), "00");
  uint32_t p50 = write("50eE5x");
  EXPECT_GT(p50, p40);
  EXPECT_EQ(f.op(kRollback), "00");  // backs out the highest record
  uint32_t p60 = write("60fF6x");
  EXPECT_GT(p60, p50);
  EXPECT_EQ(f.put("60").op(kDelete), "00");
  EXPECT_EQ(f.put("40").op(kDelete), "00");
  EXPECT_EQ(f.op(kCommit), "00");
  EXPECT_EQ(f.close(), "00");
  ASSERT_EQ(f.open(), "00");  // the file read afresh
  EXPECT_GT(write("70gG7x"), p60);
  set_record_position(&f.cb, p30);
  EXPECT_EQ(f.op(kReadPosition), "23");
  EXPECT_EQ(f.put("10").op(kReadRandom), "00");
  EXPECT_EQ(f.record(), "10aA1x");
  EXPECT_EQ(f.op(kCommit), "00");
  EXPECT_EQ(f.close(), "00");
  EXPECT_EQ(user_version(path), version);
}

INSTANTIATE_TEST_SUITE_P(Versions, PositionTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "Version" + std::to_string(i.param);
                         });

TEST(OldFileTest, AFileLeftOutOfWalModeIsPutBackIntoIt) {
  TempDir dir;
  std::string path = dir.at("MODE");
  ASSERT_EQ(testing::create_file(path, kIndexed, 6, 20, {0, 2}), "00");
  auto mode = [&](const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    std::string m;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      m = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return m;
  };
  ASSERT_EQ(mode("PRAGMA journal_mode=DELETE"), "delete");
  Helper h([&](Helper::Channel& ch) {
    Block f(path, kIndexed, 20);
    std::string s = f.open();
    s += f.put("10aA1x").op(kWrite);
    s += f.op(kCommit);
    ch.say(s);
  });
  EXPECT_EQ(h.hear(), "000000");
  EXPECT_EQ(mode("PRAGMA journal_mode"), "wal");
}

TEST(RegistryTest, TheRunDirectoryIsPrivate) {
  TempDir dir;
  std::string path = dir.at("REG");
  ASSERT_EQ(testing::create_file(path, kIndexed, 2, 8, {0, 2}), "00");
  Block f(path, kIndexed, 8);
  ASSERT_EQ(f.open(), "00");
  struct stat st;
  ASSERT_EQ(::stat(dir.at("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(f.close(), "00");
  // Without a usable registry a recoverable file cannot be opened for update.
  ::setenv("ZJDIR", dir.at("missing/dir").c_str(), 1);
  Helper h([&](Helper::Channel& ch) {
    Block g(path, kIndexed, 8);
    std::string s = g.open();
    ch.say(s + g.open(kOpenInput));
  });
  EXPECT_EQ(h.hear(), "3000");  // input only needs no registry
}

TEST(RegistryTest, ProcessesOpeningANewRegistryTogetherAllGetIt) {
  TempDir dir;
  std::string path = dir.at("REG");
  ASSERT_EQ(testing::create_file(path, kIndexed, 2, 8, {0, 2}), "00");
  const std::string home = std::getenv("ZJDIR");
  for (int round = 0; round < 10; ++round) {
    // A fresh ZJDIR each round: the helpers' first opens for update create the registry.
    const std::string zjdir = dir.at("z" + std::to_string(round));
    ASSERT_TRUE(std::filesystem::create_directory(zjdir));
    ::setenv("ZJDIR", zjdir.c_str(), 1);
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int n = 0; n < 6; ++n) {
      helpers.push_back(std::make_unique<Helper>([&](Helper::Channel& ch) {
        if (!ch.wait()) return;
        Block f(path, kIndexed, 8);
        ch.say(f.open());
      }));
    }
    for (auto& h : helpers) h->go();
    for (auto& h : helpers) EXPECT_EQ(h->hear(), "00") << "round " << round;
  }
  ::setenv("ZJDIR", home.c_str(), 1);
}

}  // namespace
}  // namespace qrv::rfh
