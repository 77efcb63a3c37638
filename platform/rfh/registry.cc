/*
 * Opens the shared SQLite registry, claims a lock byte for this process and keeps the rows by
 * which other processes tell a live unit of work from a dead one. ready() comes first: it runs
 * open(), takes a slot and sets slot_ and pnonce_, on which next_nonce(), add_file() and
 * write_commit() build. Their rows are read back by files() and committed(), and forget() removes
 * them. Liveness needs both the lock file and the owners table, since a slot can pass to a new
 * process. exec(), prepare() and step() leave the engine's message in error_.
 */
#include "platform/rfh/registry.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rfh/busy.h"
#include "platform/rfh/lock_file.h"

namespace qrv::rfh {
namespace {

// Width of the counter in the low bits of a nonce. With the 42-bit process nonce above it a nonce
// takes 62 bits, so it stays positive in an int64_t and a right shift gives the process nonce
// back.
constexpr int kCounterBits = 20;

}  // namespace

// The statements go before the connection, because sqlite3_close() refuses while one is
// unfinalized. After abandon() db_ is null and nothing here touches SQLite.
Registry::~Registry() {
  if (db_ != nullptr) {
    sqlite3_finalize(owner_);
    sqlite3_finalize(data_version_);
    sqlite3_close(db_);
  }
}

bool Registry::prepare(const char* sql, Statement* out) {
  if (sqlite3_prepare_v2(db_, sql, -1, &out->s, nullptr) == SQLITE_OK) return true;
  error_ = sqlite3_errmsg(db_);
  return false;
}

bool Registry::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error_ = sqlite3_errmsg(db_);
  return false;
}

// Runs a statement to its end, dropping any rows, then resets it and clears its parameters: a
// caller that loops must bind all of them again on each turn.
bool Registry::step(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc == SQLITE_DONE) return true;
  error_ = sqlite3_errmsg(db_);
  return false;
}

bool Registry::open() {
  const std::string run = registry_run_directory();
  if (run.empty()) {
    error_ = "ZJDIR is not set";
    return false;
  }
  struct stat st;
  if (::stat(run.c_str(), &st) != 0) {
    // Another process may make the directory after the stat() above, so EEXIST counts as success.
    if (::mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) {
      error_ = "cannot make " + run + ": " + std::strerror(errno);
      return false;
    }
    ::chmod(run.c_str(), 0700);
  }
  int fd = lock_file_descriptor(run + "/rfh.lck", true);
  if (fd < 0) {
    error_ = "cannot open " + run + "/rfh.lck: " + std::strerror(errno);
    return false;
  }
  std::string path = run + "/rfh.db";
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open the registry";
    // SQLite can hand back a connection even when the open fails. It has to be closed, and db_
    // nulled so that the next ready() opens afresh.
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  if (!existed) ::chmod(path.c_str(), 0600);
  wait_in_short_steps(db_);
  // The first processes to use a new registry may open it together: the switch to WAL waits.
  const bool wal = exec_waiting(db_, "PRAGMA journal_mode=WAL") == SQLITE_OK;
  if (!wal) error_ = sqlite3_errmsg(db_);
  // In WAL mode NORMAL does not sync at each commit, so methods that need a durable record raise
  // it to FULL for their own write. The schema is made under one write lock: processes that open a
  // new registry together take turns, and the later ones find the tables there.
  if (!wal || !exec("PRAGMA synchronous=NORMAL") ||
      !exec("BEGIN IMMEDIATE;"
            "CREATE TABLE IF NOT EXISTS owners(slot INTEGER PRIMARY KEY, pnonce INTEGER "
            "NOT NULL, pid INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS files(slot INTEGER NOT NULL, nonce INTEGER NOT NULL, "
            "path TEXT NOT NULL, PRIMARY KEY(slot, nonce, path));"
            "CREATE TABLE IF NOT EXISTS commits(slot INTEGER NOT NULL, nonce INTEGER NOT NULL, "
            "PRIMARY KEY(slot, nonce));"
            "CREATE TABLE IF NOT EXISTS prepared(id BLOB PRIMARY KEY, slot INTEGER NOT NULL, "
            "nonce INTEGER NOT NULL, partner TEXT NOT NULL, state TEXT NOT NULL, "
            "detached INTEGER NOT NULL DEFAULT 0, since INTEGER NOT NULL);"
            "CREATE INDEX IF NOT EXISTS prepared_unit ON prepared(slot, nonce);"
            "CREATE TABLE IF NOT EXISTS decisions(id BLOB PRIMARY KEY, slot INTEGER NOT NULL, "
            "nonce INTEGER NOT NULL, since INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS owed(id BLOB NOT NULL, partner TEXT NOT NULL, "
            "PRIMARY KEY(id, partner));"
            "COMMIT;")) {
    const std::string why = error_;  // the cause, not the rollback's answer
    exec("ROLLBACK");
    error_ = why;
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // Set last: until then owner_gone() and lock_backout() see -1 and answer false.
  lock_fd_ = fd;
  return true;
}

bool Registry::ready(std::vector<int64_t>* stale) {
  stale->clear();
  if (slot_ >= 0) return true;
  if (db_ == nullptr && !open()) return false;
  int slot = -1;
  for (int s = 0; s < kMaxSlots; ++s) {
    // Slot 0 is byte 16, slot 1 byte 17 and so on, clear of the backout byte 0.
    if (lock_byte(lock_fd_, kFirstSlotByte + s, false) == LockResult::kGranted) {
      slot = s;
      break;
    }
  }
  if (slot < 0) {
    error_ = "no free slot in the registry";
    return false;
  }
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint64_t>(::getpid()) * 2654435761u;
  // Keeps the low 42 bits and sets the lowest one, so a process nonce is never 0.
  pnonce_ = static_cast<int64_t>((r & ((uint64_t{1} << 42) - 1)) | 1);
  // Record ourselves first, so others see the former owner's units of work as dead at once.
  Statement ins, sel;
  // UNION gives a nonce once even if it has both files and a commit record. The prepared table is
  // not asked, so the list can include units that are still prepared; is_dead() tells them apart.
  bool ok = prepare("INSERT OR REPLACE INTO owners(slot, pnonce, pid) VALUES (?1, ?2, ?3)", &ins) &&
            prepare("SELECT nonce FROM files WHERE slot = ?1 UNION "
                    "SELECT nonce FROM commits WHERE slot = ?1",
                    &sel);
  sqlite3_stmt* s = ins.s;
  sqlite3_stmt* q = sel.s;
  if (ok) {
    sqlite3_bind_int(s, 1, slot);
    sqlite3_bind_int64(s, 2, pnonce_);
    sqlite3_bind_int64(s, 3, ::getpid());
    ok = step(s);
  }
  if (ok) {
    sqlite3_bind_int(q, 1, slot);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      int64_t n = sqlite3_column_int64(q, 0);
      if ((n >> kCounterBits) != pnonce_) stale->push_back(n);
    }
    sqlite3_reset(q);
    ok = rc == SQLITE_DONE;
  }
  // Gives the byte back with slot_ still -1, so the next call searches again and draws a new
  // process nonce.
  if (!ok) {
    unlock_byte(lock_fd_, kFirstSlotByte + slot);
    return false;
  }
  slot_ = slot;
  return true;
}

// The counter runs from 1 to 1048575 and then starts again at 1, skipping 0. With process nonce 5
// and counter 3 the result is 5 * 1048576 + 3 = 5242883, and 5242883 >> 20 is 5 again.
int64_t Registry::next_nonce() {
  counter_ = (counter_ + 1) & ((int64_t{1} << kCounterBits) - 1);
  if (counter_ == 0) counter_ = 1;
  return (pnonce_ << kCounterBits) | counter_;
}

bool Registry::add_file(int64_t nonce, const std::string& path) {
  return insert_files(slot_, nonce, {path});
}

// The level is raised before the insert, which commits by itself, and lowered again whether or not
// the insert worked. Writing the same record twice keeps one row.
bool Registry::write_commit(int64_t nonce) {
  if (!exec("PRAGMA synchronous=FULL")) return false;
  Statement st;
  bool ok = prepare("INSERT OR IGNORE INTO commits(slot, nonce) VALUES (?1, ?2)", &st);
  if (ok) {
    sqlite3_bind_int(st.s, 1, slot_);
    sqlite3_bind_int64(st.s, 2, nonce);
    ok = step(st.s);
  }
  exec("PRAGMA synchronous=NORMAL");
  return ok;
}

bool Registry::forget(int slot, int64_t nonce) {
  Statement sa, sb;
  // Both deletes share a transaction: if the commit record went alone, the files left behind would
  // look like those of an uncommitted unit.
  bool ok = prepare("DELETE FROM files WHERE slot = ?1 AND nonce = ?2", &sa) &&
            prepare("DELETE FROM commits WHERE slot = ?1 AND nonce = ?2", &sb) &&
            exec("BEGIN IMMEDIATE");
  sqlite3_stmt* a = sa.s;
  sqlite3_stmt* b = sb.s;
  if (ok) {
    sqlite3_bind_int(a, 1, slot);
    sqlite3_bind_int64(a, 2, nonce);
    sqlite3_bind_int(b, 1, slot);
    sqlite3_bind_int64(b, 2, nonce);
    ok = step(a) && step(b);
    ok = ok ? exec("COMMIT") : (exec("ROLLBACK"), false);
  }
  return ok;
}

// prepared_unit() gives -1 on an engine error, which is not 0, so a unit whose state cannot be
// read counts as alive.
bool Registry::is_dead(int slot, int64_t nonce) {
  return owner_gone(slot, nonce) && prepared_unit(slot, nonce) == 0;
}

bool Registry::owner_gone(int slot, int64_t nonce) {
  if (lock_fd_ < 0) return false;
  int64_t pnonce = nonce >> kCounterBits;
  // Our own slot is judged from memory: a nonce of another process nonce there belongs to a former
  // owner.
  if (slot == slot_) return pnonce != pnonce_;
  if (slot < 0 || slot >= kMaxSlots) return true;
  if (byte_holder(lock_fd_, kFirstSlotByte + slot) == 0) return true;
  if (owner_ == nullptr &&
      sqlite3_prepare_v3(db_, "SELECT pnonce FROM owners WHERE slot = ?1", -1,
                         SQLITE_PREPARE_PERSISTENT, &owner_, nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int(owner_, 1, slot);
  // The byte is held, but perhaps by a successor, whose recorded nonce then differs. Between a
  // successor's lock and its owners row the old nonce still matches, so the old unit reads as
  // alive for that while; a missing row also means alive.
  bool dead = sqlite3_step(owner_) == SQLITE_ROW && sqlite3_column_int64(owner_, 0) != pnonce;
  // The statement is kept for later calls; without the reset it would hold its read snapshot open.
  sqlite3_reset(owner_);
  return dead;
}

// *out is also set to false on a failed step, so it means something only when the method returns
// true.
bool Registry::committed(int slot, int64_t nonce, bool* out) {
  Statement st;
  if (!prepare("SELECT 1 FROM commits WHERE slot = ?1 AND nonce = ?2", &st)) return false;
  sqlite3_bind_int(st.s, 1, slot);
  sqlite3_bind_int64(st.s, 2, nonce);
  int rc = sqlite3_step(st.s);
  *out = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool Registry::files(int slot, int64_t nonce, std::vector<std::string>* out) {
  out->clear();
  Statement st;
  if (!prepare("SELECT path FROM files WHERE slot = ?1 AND nonce = ?2 ORDER BY path", &st)) {
    return false;
  }
  sqlite3_bind_int(st.s, 1, slot);
  sqlite3_bind_int64(st.s, 2, nonce);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    out->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
  }
  return rc == SQLITE_DONE;
}

bool Registry::lock_backout() {
  if (lock_fd_ < 0) return false;
  return lock_byte(lock_fd_, kBackoutByte, true) == LockResult::kGranted;
}

void Registry::unlock_backout() {
  if (lock_fd_ >= 0) unlock_byte(lock_fd_, kBackoutByte);
}

}  // namespace qrv::rfh
