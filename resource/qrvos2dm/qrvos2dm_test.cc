// The database attach over the real SQLAPI and a real database file: start and stop using,
// the slots it fills, the units of work the syncpoint's calls end, and the refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/sqlapi.h"
#include "global/calls/database_request.h"
#include "platform/loader/loader.h"
#include "task/records/exec_vector.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

using AttachFn = int32_t (*)(DatabaseRequest*, ExecVector*);

// A database file with table T(X) in a directory of its own, made with SQLite as a user
// would make one.
std::string make_database(const std::string& dir, const std::string& name) {
  // Returns an empty string on success and the reason otherwise, so that a failing ASSERT_EQ
  // against "" prints what went wrong.
  const std::string path = dir + "/" + name + ".db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "cannot create " + path;
  const int rc = sqlite3_exec(db, "CREATE TABLE T(X TEXT)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? "" : "cannot create table in " + path;
}

// The rows of T as a fresh connection sees them, joined by ",".
std::string rows(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  // Opened read-only, so a missing file is not created. The "?" stays distinct from the empty
  // string of a table without rows.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "?";
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT X FROM T ORDER BY rowid", -1, &s, nullptr);
  // Rowid order is insertion order here: after 'one' and 'three' are committed the result is
  // "one,three".
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (!out.empty()) out += ",";
    out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// The name is blank padded and cut at the field's size, with no NUL after it, which is the form
// start_using scans.
DatabaseRequest request(uint8_t function, const std::string& name) {
  DatabaseRequest r{};
  r.function = function;
  std::memset(r.name, ' ', sizeof r.name);
  std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
  // A filler no expected result equals, so a test can tell a stored result from a field left
  // alone.
  std::memset(r.result, 0xEE, 4);
  return r;
}

// Gives each test its own directory holding a TESTDB and a vector of its own. The database in use
// belongs to the process rather than the fixture, so it has to be given up between tests.
class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qrvos2dm.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZJRFDIR", dir_.c_str(), 1);
    ASSERT_EQ(make_database(dir_, "TESTDB"), "");
    ASSERT_TRUE(loader().enter("QRVOS2DM", &pin_).ok());
    attach_ = reinterpret_cast<AttachFn>(pin_.address());
  }
  void TearDown() override {
    // Stop comes before the directory is removed, so the next test does not start with this one's
    // connection. A test that already stopped, or never started, gets SQLAPI_NONE_IN_USE here,
    // which is ignored.
    DatabaseRequest r = request(kDatabaseStop, "");
    attach_(&r, &v_);
    fs::remove_all(dir_);
  }
  int32_t call(DatabaseRequest* r) { return attach_(r, &v_); }
  // The engine's own connection: statements run on it belong to the unit of work that syncpoint()
  // ends. Null when the entry cannot be resolved or no database is in use.
  sqlite3* handle() {
    void* address = nullptr;
    if (!loader().resolve("SQLGDBH", &address).ok()) return nullptr;
    return static_cast<sqlite3*>(reinterpret_cast<void* (*)()>(address)());
  }
  vosk_proc slot(Slot s) const { return v_.slots[static_cast<int>(s)]; }
  // The syncpoint's call set with statement `code`: the SQLCODE in its SQLCA.
  int32_t syncpoint(uint16_t code) {
    // The SQLCA is handed over only at the start call; the later calls find it through `runtime`,
    // so the code is read after the stop. The slots must be filled already, that is, a start
    // request must have come first.
    sqlapi_sqlca ca{};
    unsigned char sign_on[40], runtime[4];
    std::memset(sign_on, ' ', sizeof sign_on);
    reinterpret_cast<sqlapi_start_fn>(slot(Slot::Sqlgstrt))(sign_on, runtime, &ca);
    reinterpret_cast<sqlapi_call_fn>(slot(Slot::Sqlgcall))(code, 0, 0, 0, runtime);
    reinterpret_cast<sqlapi_stop_fn>(slot(Slot::Sqlgstop))(runtime);
    return sqlapi_sqlcode(&ca);
  }

  std::string dir_;
  CallPin pin_;
  AttachFn attach_ = nullptr;
  // Zeroed, so a slot reads as null until a start request has filled it.
  ExecVector v_{};
};

TEST_F(Attach, StartsUsingTheDatabaseAndTheSyncpointEndsItsUnitsOfWork) {
  DatabaseRequest r = request(kDatabaseStart, "TESTDB");
  EXPECT_EQ(call(&r), 0);
  EXPECT_EQ(database_result(r), 0);
  for (Slot s : {Slot::Sqlgstrt, Slot::Sqlgcall, Slot::Sqlgstop, Slot::Sqlgstpd, Slot::Sqlgstar,
                 Slot::Sqlgstrd}) {
    EXPECT_NE(slot(s), nullptr) << static_cast<int>(s);
  }
  sqlite3* db = handle();
  ASSERT_NE(db, nullptr);
  const std::string path = dir_ + "/TESTDB.db";
  ASSERT_EQ(exec(db, "INSERT INTO T VALUES('one')"), SQLITE_OK);
  EXPECT_EQ(rows(path), "");                      // not committed yet
  EXPECT_EQ(syncpoint(SQLAPI_COMMIT), 0);
  EXPECT_EQ(rows(path), "one");
  ASSERT_EQ(exec(db, "INSERT INTO T VALUES('two')"), SQLITE_OK);
  EXPECT_EQ(syncpoint(SQLAPI_ROLLBACK), 0);
  EXPECT_EQ(rows(path), "one");
  ASSERT_EQ(exec(db, "INSERT INTO T VALUES('three')"), SQLITE_OK);
  EXPECT_EQ(syncpoint(SQLAPI_COMMIT), 0);
  EXPECT_EQ(rows(path), "one,three");
  EXPECT_EQ(syncpoint(7), SQLAPI_ENGINE);         // an unknown statement code

  // The same name keeps the connection and its unit of work; another is refused.
  ASSERT_EQ(exec(db, "INSERT INTO T VALUES('four')"), SQLITE_OK);
  r = request(kDatabaseStart, "TESTDB");
  EXPECT_EQ(call(&r), 0);
  EXPECT_EQ(handle(), db);
  // The second database really exists, so the refusal below comes from TESTDB being in use and not
  // from a missing file.
  ASSERT_EQ(make_database(dir_, "OTHER"), "");
  r = request(kDatabaseStart, "OTHER");
  EXPECT_EQ(call(&r), SQLAPI_OTHER_IN_USE);
  EXPECT_EQ(database_result(r), SQLAPI_OTHER_IN_USE);
  // The default case returns g_last, set by the refused start just before, without going through
  // store(); the 0xEE bytes therefore survive.
  r = request(9, "");                              // another function: the last result
  EXPECT_EQ(call(&r), SQLAPI_OTHER_IN_USE);
  std::array<uint8_t, 4> untouched = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(r.result, untouched.data(), 4), 0);

  // Stopping rolls back what the last syncpoint left open.
  r = request(kDatabaseStop, "");
  EXPECT_EQ(call(&r), 0);
  EXPECT_EQ(handle(), nullptr);
  EXPECT_EQ(rows(path), "one,three");
  // Stopping leaves the slots filled, so the syncpoint's calls can still be made and the engine
  // itself answers that nothing is in use.
  EXPECT_EQ(syncpoint(SQLAPI_COMMIT), SQLAPI_NONE_IN_USE);
  // Unlike a stop with no start before it, this one finds Sqlgstpd filled and gets its answer from
  // the library call.
  r = request(kDatabaseStop, "");
  EXPECT_EQ(call(&r), SQLAPI_NONE_IN_USE);
}

// Only the syncpoint ends a unit of work: a program's own transaction statements are refused
// by the engine (SQLITE_AUTH, that is SQLAPI_REFUSED) and its work stays uncommitted.
TEST_F(Attach, AProgramCannotEndTheUnitOfWork) {
  DatabaseRequest r = request(kDatabaseStart, "TESTDB");
  ASSERT_EQ(call(&r), 0);
  sqlite3* db = handle();
  // Gives the refused statements something to lose or save: had COMMIT or END worked, 'one' would
  // show up in rows() below.
  ASSERT_EQ(exec(db, "INSERT INTO T VALUES('one')"), SQLITE_OK);
  for (const char* sql : {"COMMIT", "END", "ROLLBACK", "BEGIN", "BEGIN IMMEDIATE"}) {
    EXPECT_EQ(exec(db, sql), SQLITE_AUTH) << sql;
  }
  EXPECT_EQ(rows(dir_ + "/TESTDB.db"), "");
  EXPECT_EQ(syncpoint(SQLAPI_ROLLBACK), 0);
  EXPECT_EQ(rows(dir_ + "/TESTDB.db"), "");
}

// The engine ends a unit of work on its own when a statement is interrupted (as after an
// I/O or storage failure): what the program does after that is committed by nobody, and the
// syncpoint's commit reports the loss; the next unit of work starts clean.
TEST_F(Attach, AUnitOfWorkTheEngineEndedIsNeverCommitted) {
  DatabaseRequest r = request(kDatabaseStart, "TESTDB");
  ASSERT_EQ(call(&r), 0);
  sqlite3* db = handle();
  ASSERT_EQ(exec(db, "INSERT INTO T VALUES('before')"), SQLITE_OK);
  // The handler runs after every virtual machine instruction, and its nonzero return interrupts
  // the statement. SQLite then rolls back the whole open transaction, so 'before' is lost too.
  sqlite3_progress_handler(db, 1, [](void*) { return 1; }, nullptr);
  EXPECT_EQ(exec(db, "INSERT INTO T VALUES('interrupted')"), SQLITE_INTERRUPT);
  // Without removing the handler, every later statement on this connection would be interrupted as
  // well.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // The low byte is the primary result code; an extended one such as 531 (19 + 2 * 256) still
  // compares equal to SQLITE_CONSTRAINT, 19.
  EXPECT_EQ(exec(db, "INSERT INTO T VALUES('alone')") & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(rows(dir_ + "/TESTDB.db"), "");
  sqlapi_sqlca ca{};
  unsigned char runtime[4];
  // Written out instead of using syncpoint(), because the return codes of the call and of the stop
  // are checked as well as the SQLCA.
  reinterpret_cast<sqlapi_start_fn>(slot(Slot::Sqlgstrt))(nullptr, runtime, &ca);
  EXPECT_EQ(reinterpret_cast<sqlapi_call_fn>(slot(Slot::Sqlgcall))(SQLAPI_COMMIT, 0, 0, 0, runtime),
            SQLAPI_ENGINE);
  EXPECT_EQ(reinterpret_cast<sqlapi_stop_fn>(slot(Slot::Sqlgstop))(runtime), SQLAPI_ENGINE);
  EXPECT_EQ(sqlapi_sqlcode(&ca), SQLAPI_ENGINE);
  EXPECT_GT(vosk_be16(ca.sqlerrml), 0);
  EXPECT_EQ(rows(dir_ + "/TESTDB.db"), "");
  ASSERT_EQ(exec(db, "INSERT INTO T VALUES('next')"), SQLITE_OK);
  // Only 'next' may appear: neither 'before' nor 'alone' is carried into the new unit of work.
  EXPECT_EQ(syncpoint(SQLAPI_COMMIT), 0);
  EXPECT_EQ(rows(dir_ + "/TESTDB.db"), "next");
}

TEST_F(Attach, ANameOf32CharactersIsUsedWhole) {
  // start_using ends a name at the first blank or at the end of the field. A name cut short would
  // not match the file made here, and the start would fail.
  const std::string name = "D2345678901234567890123456789012";
  ASSERT_EQ(make_database(dir_, name), "");
  DatabaseRequest r = request(kDatabaseStart, name);
  EXPECT_EQ(call(&r), 0);
  ASSERT_EQ(exec(handle(), "INSERT INTO T VALUES('x')"), SQLITE_OK);
  EXPECT_EQ(syncpoint(SQLAPI_COMMIT), 0);
  EXPECT_EQ(rows(dir_ + "/" + name + ".db"), "x");
}

TEST_F(Attach, StopWithoutStartCallsNothing) {
  DatabaseRequest r = request(kDatabaseStop, "");
  EXPECT_EQ(call(&r), SQLAPI_NONE_IN_USE);
  EXPECT_EQ(database_result(r), SQLAPI_NONE_IN_USE);
  // Still null, which shows that the answer came from the null check in stop_using and that
  // SQLAPI's entries were not looked up.
  EXPECT_EQ(slot(Slot::Sqlgstpd), nullptr);
}

struct Refusal {
  const char* name;
  std::string database;
  int32_t code;
};
// GoogleTest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refused : public Attach, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, NoDatabaseIsInUse) {
  // Both files are made for every case: one exists but is no database, the other has the right
  // name but is a directory.
  std::ofstream(dir_ + "/EMPTY.db") << "not a database at all, but a text file\n";
  fs::create_directory(dir_ + "/ADIR.db");
  DatabaseRequest r = request(kDatabaseStart, GetParam().database);
  // Makes the field "N", NUL, "L": the scan stops only at a blank, so the length passed is 3 while
  // the text ends after 1 character.
  if (GetParam().database == "NUL") r.name[1] = '\0';
  EXPECT_EQ(call(&r), GetParam().code);
  EXPECT_EQ(database_result(r), GetParam().code);
  EXPECT_EQ(handle(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ + "/NOSUCH.db"));   // never created
}

INSTANTIATE_TEST_SUITE_P(
    Attach, Refused,
    ::testing::Values(Refusal{"Missing", "NOSUCH", SQLAPI_NO_DATABASE},
                      Refusal{"Directory", "ADIR", SQLAPI_NO_DATABASE},
                      Refusal{"NotADatabase", "EMPTY", SQLAPI_ENGINE},
                      Refusal{"Path", "../X", SQLAPI_BAD_NAME},
                      Refusal{"Slash", "A/B", SQLAPI_BAD_NAME},
                      Refusal{"Blank", "", SQLAPI_BAD_NAME},
                      Refusal{"DigitFirst", "1DB", SQLAPI_BAD_NAME},
                      Refusal{"Quote", "T'DB", SQLAPI_BAD_NAME},
                      Refusal{"NulInside", "NUL", SQLAPI_BAD_NAME}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(AttachAlone, WithoutTheLibraryTheLoaderStatusIsTheResult) {
  char tmpl[] = "/tmp/qrvos2dm_lib.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // RTLD_NOLOAD only asks whether the library is already loaded. If it is, a forked child would
  // inherit it and the load could not fail.
  void* held = ::dlopen(QRV_BUILD_DIR "/lib/sqlapi.so", RTLD_NOW | RTLD_NOLOAD);
  if (held != nullptr) {
    ::dlclose(held);
    GTEST_SKIP() << "SQLAPI is loaded in this process already (run this test alone)";
  }
  // In a fresh process: nothing of SQLAPI is loaded there.
  auto result_in_child = [&](const char* modules) {
    // The child changes its own environment and loader state only. Its exit status carries the
    // result: 99 when the module cannot be entered, 98 when the stored result differs or a slot
    // was filled, otherwise the returned status, which must fit in 8 bits.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("ZJLIBP", dir.c_str(), 1);
      ::setenv("ZJMODP", modules, 1);
      CallPin pin;
      if (!loader().load_path(QRV_BUILD_DIR "/lib/qrvos2dm.so").ok() ||
          !loader().enter_in(fs::canonical(QRV_BUILD_DIR "/lib/qrvos2dm.so").string(), "QRVOS2DM", &pin).ok()) {
        ::_exit(99);
      }
      // TESTDB need not exist: fill_slots fails first, and start_using returns before it looks at
      // the name.
      DatabaseRequest r = request(kDatabaseStart, "TESTDB");
      ExecVector v{};
      const int32_t rc = reinterpret_cast<AttachFn>(pin.address())(&r, &v);
      ::_exit(rc == database_result(r) && v.slots[static_cast<int>(Slot::Sqlgcall)] == nullptr
                  ? rc : 98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // No sqlapi.so can be found at this point; the second call finds one that is not a library, and
  // the two statuses must differ.
  EXPECT_EQ(result_in_child(""), 2);
  fs::create_directory(dir + "/bad");
  std::ofstream(dir + "/bad/sqlapi.so") << "not a library\n";
  EXPECT_EQ(result_in_child((dir + "/bad").c_str()), 193);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qrv
