// The wait of a connection that finds the database locked by another writer.
#pragma once

#include <sqlite3.h>

namespace qrv::rfh {

// The overall time a locked database is waited for before the statement fails busy.
inline constexpr int kBusyTimeoutMs = 10000;

// Installs the handler: steps of 10 microseconds doubling up to 500, until kBusyTimeoutMs
// worth of steps have passed. A writer holds the lock for well under a millisecond, so the
// millisecond sleeps of SQLite's own handler would leave the file idle most of the time.
void wait_in_short_steps(sqlite3* db);

// Runs one statement `sql`, again after the same short steps while SQLite answers busy
// without asking the handler (a change of journal mode does when another connection has the
// file open, as when several processes open a new database at once), until kBusyTimeoutMs
// worth of steps have passed. SQLite's result code.
int exec_waiting(sqlite3* db, const char* sql);

// The total of the first `count` steps, in microseconds.
long long busy_waited_us(int count);

}  // namespace qrv::rfh
