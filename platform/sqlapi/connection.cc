/*
 * Keeps one SQLite database open with a transaction running on it, so that work done through it
 * belongs to a unit of work. use() opens the file and begins the first unit, end_unit() commits or
 * rolls back and at once begins the next, and unuse() rolls back what is left and closes. These
 * transaction statements go through exec(), which raises ending_ while they run; the authorizer
 * and the commit hook read that flag and turn away transaction control from elsewhere.
 */
#include "platform/sqlapi/connection.h"

#include <sys/stat.h>

#include "api/sqlapi.h"

namespace qrv::sqlapi {

Connection::~Connection() { unuse(); }

int Connection::authorize(void* self, int action, const char*, const char*, const char*,
                          const char*) {
  // SQLite asks while it compiles a statement, so a BEGIN, COMMIT or ROLLBACK from elsewhere
  // already fails at prepare. Savepoints carry another action code and pass.
  if (action == SQLITE_TRANSACTION && !static_cast<Connection*>(self)->ending_) return SQLITE_DENY;
  return SQLITE_OK;
}

// A commit outside end_unit() (a statement run after the engine ended the unit of work on
// its own) becomes a rollback: nothing is committed but by the syncpoint.
int Connection::commit_hook(void* self) { return static_cast<Connection*>(self)->ending_ ? 0 : 1; }

int32_t Connection::fail(int rc, const char* what, std::string* message) {
  if (message != nullptr) {
    *message = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
  // which is SQLITE_BUSY.
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? SQLAPI_BUSY : SQLAPI_ENGINE;
}

int32_t Connection::exec(const char* sql, std::string* message) {
  ending_ = true;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  ending_ = false;
  return rc == SQLITE_OK ? SQLAPI_OK : fail(rc, sql, message);
}

int32_t Connection::use(const std::string& directory, std::string_view name, std::string* message) {
  if (!sqlapi_valid_name(name.data(), name.size())) {
    if (message != nullptr) *message = "bad database name";
    return SQLAPI_BAD_NAME;
  }
  if (db_ != nullptr) {
    if (name == name_) return SQLAPI_OK;
    if (message != nullptr) *message = "database " + name_ + " is in use";
    return SQLAPI_OTHER_IN_USE;
  }
  const std::string path = directory + "/" + std::string(name) + ".db";
  struct stat st {};
  if (directory.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (message != nullptr) *message = "no database " + path;
    return SQLAPI_NO_DATABASE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (message != nullptr) *message = path + ": " + sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return (rc & 0xff) == SQLITE_CANTOPEN ? SQLAPI_NO_DATABASE : SQLAPI_ENGINE;
  }
  db_ = db;
  // SQLite falls back to read-only access when the file is write-protected, so a successful open
  // does not prove that it can be written.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    if (message != nullptr) *message = path + ": read-only";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return SQLAPI_ENGINE;
  }
  sqlite3_busy_timeout(db_, kBusyWaitMs);
  sqlite3_extended_result_codes(db_, 1);
  // Reading the schema proves the file is a database; then the first unit of work.
  int32_t code = exec("SELECT count(*) FROM sqlite_master", message);
  if (code == SQLAPI_OK) code = exec("BEGIN", message);
  if (code != SQLAPI_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return code;
  }
  // Both callbacks keep this pointer, so the object must stay at its address while the database is
  // open.
  sqlite3_set_authorizer(db_, &Connection::authorize, this);
  sqlite3_commit_hook(db_, &Connection::commit_hook, this);
  name_ = std::string(name);
  return SQLAPI_OK;
}

int32_t Connection::unuse() {
  if (db_ == nullptr) return SQLAPI_NONE_IN_USE;
  // Rolled back explicitly, because sqlite3_close_v2 defers the close while statements are
  // unfinalized and the transaction would stay open with it.
  if (sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK", nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  name_.clear();
  return SQLAPI_OK;
}

int32_t Connection::end_unit(bool commit, std::string* message) {
  if (db_ == nullptr) {
    if (message != nullptr) *message = "no database in use";
    return SQLAPI_NONE_IN_USE;
  }
  int32_t code = SQLAPI_OK;
  if (sqlite3_get_autocommit(db_) != 0) {
    // The engine rolled the unit of work back after a failure of its own.
    if (commit) {
      if (message != nullptr) *message = "the unit of work was rolled back by the engine";
      code = SQLAPI_ENGINE;
    }
  } else if (commit) {
    code = exec("COMMIT", message);
    // A COMMIT refused as busy leaves the transaction open, and the BEGIN below would then fail as
    // nested. The unit's changes are lost.
    if (code != SQLAPI_OK && sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK", nullptr);
  } else {
    code = exec("ROLLBACK", message);
  }
  // An earlier failure keeps its code and its text, whatever this BEGIN returns.
  const int32_t begun = exec("BEGIN", code == SQLAPI_OK ? message : nullptr);
  return code != SQLAPI_OK ? code : begun;
}

Connection& process_connection() {
  static Connection c;
  return c;
}

}  // namespace qrv::sqlapi
