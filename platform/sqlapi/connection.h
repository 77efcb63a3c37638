// The database a process uses through SQLAPI: one SQLite connection to NAME.db in the data
// file directory, in which a unit of work is always open. Statements of the process's
// programs run in that unit of work; only end_unit() (the syncpoint) ends it: the engine
// refuses transaction-control statements of the programs, and any commit it is asked for
// outside end_unit() is turned into a rollback.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qrv::sqlapi {

// How long a statement waits for another connection's writes to end before it fails busy.
inline constexpr int kBusyWaitMs = 10000;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts using database `name` in `directory`: opens it (never creates it) and begins a
  // unit of work. The name already in use keeps the connection and its unit of work. An
  // SQLCODE of api/sqlapi.h; *message says what failed.
  int32_t use(const std::string& directory, std::string_view name, std::string* message);

  // Stops using it: the open unit of work is rolled back and the connection closed.
  // SQLAPI_NONE_IN_USE when none is in use.
  int32_t unuse();

  // Ends the unit of work (commit, else roll back) and begins the next. A commit that fails,
  // or finds the unit already ended by the engine (an I/O or storage failure rolls it back),
  // rolls back and reports the failure: SQLAPI_BUSY or SQLAPI_ENGINE.
  int32_t end_unit(bool commit, std::string* message);

  sqlite3* handle() const { return db_; }
  const std::string& name() const { return name_; }

 private:
  static int authorize(void* self, int action, const char*, const char*, const char*,
                       const char*);
  static int commit_hook(void* self);
  int32_t exec(const char* sql, std::string* message);
  int32_t fail(int rc, const char* what, std::string* message);

  sqlite3* db_ = nullptr;
  std::string name_;
  bool ending_ = false;    // end_unit() runs: its own statements pass
};

// The connection of this process.
Connection& process_connection();

}  // namespace qrv::sqlapi
