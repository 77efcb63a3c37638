// The registry's units of work shared with other regions: prepared units and the commit
// records that carry an initiator's unit id.
#include <ctime>

#include "platform/rfh/registry.h"

namespace qrv::rfh {
namespace {

// Copies the text, since SQLite's pointer lasts only until the statement moves on. NULL becomes
// "".
std::string column_text(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t == nullptr ? "" : reinterpret_cast<const char*>(t);
}

// The length comes from SQLite, not from a terminator, so an id with zero bytes inside survives
// whole.
std::string column_blob(sqlite3_stmt* s, int col) {
  const void* b = sqlite3_column_blob(s, col);
  return b == nullptr ? "" : std::string(static_cast<const char*>(b),
                                         static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

void bind_id(sqlite3_stmt* s, int index, const std::string& id) {
  sqlite3_bind_blob(s, index, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
}

// The column order is tied to the indexes 0 to 6 in read_unit(); change both together. Callers
// append a clause that begins with a blank.
constexpr const char* kPreparedColumns =
    "SELECT id, slot, nonce, partner, state, detached, since FROM prepared";

void read_unit(sqlite3_stmt* s, Registry::PreparedUnit* u) {
  u->id = column_blob(s, 0);
  u->slot = sqlite3_column_int(s, 1);
  u->nonce = sqlite3_column_int64(s, 2);
  u->partner = column_text(s, 3);
  u->state = column_text(s, 4);
  u->detached = sqlite3_column_int(s, 5) != 0;
  u->since = sqlite3_column_int64(s, 6);
}

}  // namespace

// Opens no transaction of its own and stops at the first failure, leaving earlier rows in place;
// write_prepared() and write_decided() wrap it in one and roll back. Paths already recorded are
// ignored, so a caller may pass files that add_file() wrote before.
bool Registry::insert_files(int slot, int64_t nonce, const std::vector<std::string>& paths) {
  Statement file;
  if (!prepare("INSERT OR IGNORE INTO files(slot, nonce, path) VALUES (?1, ?2, ?3)", &file)) {
    return false;
  }
  for (const std::string& p : paths) {
    sqlite3_bind_int(file.s, 1, slot);
    sqlite3_bind_int64(file.s, 2, nonce);
    sqlite3_bind_text(file.s, 3, p.c_str(), -1, SQLITE_TRANSIENT);
    if (!step(file.s)) return false;
  }
  return true;
}

bool Registry::write_prepared(const std::string& id, int64_t nonce,
                              const std::vector<std::string>& paths, const std::string& partner,
                              const char* state) {
  // SQLite's data version does not move for this connection's own commits, so each method here
  // that changes the prepared table must drop the cached answer of any_prepared() itself.
  any_prepared_ = -1;
  Statement row;
  // A second call with the same id replaces the row, which is how a unit can move to another
  // state; it also sets detached back to 0 and renews since. The level goes to FULL before BEGIN
  // because SQLite does not let it change inside a transaction.
  if (!prepare("INSERT OR REPLACE INTO prepared(id, slot, nonce, partner, state, detached, since) "
               "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
               &row) ||
      !exec("PRAGMA synchronous=FULL")) {
    return false;
  }
  bool ok = exec("BEGIN IMMEDIATE") && insert_files(slot_, nonce, paths);
  if (ok) {
    bind_id(row.s, 1, id);
    sqlite3_bind_int(row.s, 2, slot_);
    sqlite3_bind_int64(row.s, 3, nonce);
    sqlite3_bind_text(row.s, 4, partner.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC makes no copy; the caller's string outlives the step() below, which clears the
    // binding.
    sqlite3_bind_text(row.s, 5, state, -1, SQLITE_STATIC);
    sqlite3_bind_int64(row.s, 6, static_cast<int64_t>(std::time(nullptr)));
    ok = step(row.s);
  }
  // ROLLBACK runs even when BEGIN itself failed; its result is dropped and the method returns
  // false.
  ok = ok ? exec("COMMIT") : (exec("ROLLBACK"), false);
  exec("PRAGMA synchronous=NORMAL");
  return ok;
}

// Works on the given slot, not slot_, so a unit from another slot can be decided too. All changes
// land in one transaction: were the prepared row to vanish before the commit record appeared,
// is_dead() could report the unit dead while committed() said no, and a finished unit would be
// backed out.
bool Registry::write_decided(const std::string& id, int slot, int64_t nonce,
                             const std::vector<std::string>& paths, bool decision) {
  any_prepared_ = -1;
  Statement commit, decided, drop;
  if (!prepare("INSERT OR IGNORE INTO commits(slot, nonce) VALUES (?1, ?2)", &commit) ||
      !prepare("INSERT OR REPLACE INTO decisions(id, slot, nonce, since) VALUES (?1, ?2, ?3, ?4)",
               &decided) ||
      !prepare("DELETE FROM prepared WHERE slot = ?1 AND nonce = ?2", &drop) ||
      !exec("PRAGMA synchronous=FULL")) {
    return false;
  }
  bool ok = exec("BEGIN IMMEDIATE") && insert_files(slot, nonce, paths);
  if (ok) {
    sqlite3_bind_int(commit.s, 1, slot);
    sqlite3_bind_int64(commit.s, 2, nonce);
    ok = step(commit.s);
  }
  // Without `decision` the id is not used at all: the commit record and the delete go by (slot,
  // nonce).
  if (ok && decision) {
    bind_id(decided.s, 1, id);
    sqlite3_bind_int(decided.s, 2, slot);
    sqlite3_bind_int64(decided.s, 3, nonce);
    sqlite3_bind_int64(decided.s, 4, static_cast<int64_t>(std::time(nullptr)));
    ok = step(decided.s);
  }
  if (ok) {
    sqlite3_bind_int(drop.s, 1, slot);
    sqlite3_bind_int64(drop.s, 2, nonce);
    ok = step(drop.s);
  }
  ok = ok ? exec("COMMIT") : (exec("ROLLBACK"), false);
  exec("PRAGMA synchronous=NORMAL");
  return ok;
}

bool Registry::drop_prepared(int slot, int64_t nonce) {
  any_prepared_ = -1;
  Statement st;
  if (!prepare("DELETE FROM prepared WHERE slot = ?1 AND nonce = ?2", &st)) return false;
  sqlite3_bind_int(st.s, 1, slot);
  sqlite3_bind_int64(st.s, 2, nonce);
  return step(st.s);
}

// Only marks the row, which stays in the table, so is_dead() goes on answering false for the unit.
bool Registry::detach_prepared(int slot, int64_t nonce) {
  any_prepared_ = -1;
  Statement st;
  if (!prepare("UPDATE prepared SET detached = 1 WHERE slot = ?1 AND nonce = ?2", &st)) {
    return false;
  }
  sqlite3_bind_int(st.s, 1, slot);
  sqlite3_bind_int64(st.s, 2, nonce);
  return step(st.s);
}

bool Registry::forget_decision(const std::string& id) {
  // The two deletes commit separately, owed rows first. A stop between them leaves a record that
  // owes nothing, never debts without their record, and a repeated call finishes the work.
  for (const char* sql : {"DELETE FROM owed WHERE id = ?1", "DELETE FROM decisions WHERE id = ?1"}) {
    Statement st;
    if (!prepare(sql, &st)) return false;
    bind_id(st.s, 1, id);
    if (!step(st.s)) return false;
  }
  return true;
}

// Each row commits by itself unless the caller has a transaction open, so a failure can leave the
// earlier partners written; a repeat skips those already there.
bool Registry::write_owed(const std::string& id, const std::vector<std::string>& partners) {
  Statement row;
  if (!prepare("INSERT OR IGNORE INTO owed(id, partner) VALUES (?1, ?2)", &row)) return false;
  for (const std::string& p : partners) {
    bind_id(row.s, 1, id);
    sqlite3_bind_text(row.s, 2, p.c_str(), -1, SQLITE_TRANSIENT);
    if (!step(row.s)) return false;
  }
  return true;
}

bool Registry::heard(const std::string& id, const std::string& partner) {
  // The write lock is taken up front, so two partners reporting at once are handled in turn and
  // the last one sees that no debt is left. With A and B owed, A's call leaves the record, B's
  // removes it, and a second call for B deletes no row and changes nothing.
  if (!exec("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  {
    // The inner block finalizes both statements before COMMIT or ROLLBACK runs.
    Statement gone;
    ok = prepare("DELETE FROM owed WHERE id = ?1 AND partner = ?2", &gone);
    if (ok) {
      bind_id(gone.s, 1, id);
      sqlite3_bind_text(gone.s, 2, partner.c_str(), -1, SQLITE_TRANSIENT);
      ok = step(gone.s);
    }
    // Only a partner that was owed the outcome ends the record, with the last one: a record
    // that owes nothing is kept for reasons of its own.
    if (ok && sqlite3_changes(db_) == 1) {
      Statement left;
      ok = prepare("DELETE FROM decisions WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM owed WHERE id = ?1)",
                   &left);
      if (ok) {
        bind_id(left.s, 1, id);
        ok = step(left.s);
      }
    }
  }
  if (!ok) {
    exec("ROLLBACK");
    return false;
  }
  return exec("COMMIT");
}

// *out is filled only when 1 is returned; otherwise it keeps what it held.
int Registry::prepared_by_id(const std::string& id, PreparedUnit* out) {
  Statement st;
  std::string sql = std::string(kPreparedColumns) + " WHERE id = ?1";
  if (!prepare(sql.c_str(), &st)) return -1;
  bind_id(st.s, 1, id);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) {
    read_unit(st.s, out);
    return 1;
  }
  return rc == SQLITE_DONE ? 0 : -1;
}

int Registry::prepared_unit(int slot, int64_t nonce) {
  if (db_ == nullptr) return -1;
  Statement st;
  if (!prepare("SELECT 1 FROM prepared WHERE slot = ?1 AND nonce = ?2", &st)) return -1;
  sqlite3_bind_int(st.s, 1, slot);
  sqlite3_bind_int64(st.s, 2, nonce);
  int rc = sqlite3_step(st.s);
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// Compares SQLite's data version with the one seen at the last query. If another connection
// commits, version 7 becomes a different number and the table is asked again; after our own change
// it stays 7, but any_prepared_ is -1 and forces the same. Commits to other tables move the
// version too and merely cost one more query.
int Registry::any_prepared() {
  if (db_ == nullptr) return -1;
  if (data_version_ == nullptr &&
      sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &data_version_,
                         nullptr) != SQLITE_OK) {
    return -1;
  }
  // Stays -1 if the version cannot be read, which rules out the cached answer below.
  int64_t version = -1;
  if (sqlite3_step(data_version_) == SQLITE_ROW) version = sqlite3_column_int64(data_version_, 0);
  sqlite3_reset(data_version_);
  if (version >= 0 && version == seen_version_ && any_prepared_ >= 0) return any_prepared_;
  Statement st;
  if (!prepare("SELECT EXISTS(SELECT 1 FROM prepared)", &st) || sqlite3_step(st.s) != SQLITE_ROW) {
    return -1;
  }
  // The version was read before the table, so a commit that lands between the two leaves an older
  // number here and the next call asks again.
  seen_version_ = version;
  any_prepared_ = sqlite3_column_int(st.s, 0);
  return any_prepared_;
}

// Looks in decisions, not commits. A unit decided without `decision` has no row here, so 0 does
// not prove that it was not committed.
int Registry::has_decision(const std::string& id) {
  Statement st;
  if (!prepare("SELECT 1 FROM decisions WHERE id = ?1", &st)) return -1;
  bind_id(st.s, 1, id);
  int rc = sqlite3_step(st.s);
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// Oldest first, with the id to settle equal seconds. When false is returned, *out may hold the
// part read before the error.
bool Registry::prepared_units(std::vector<PreparedUnit>* out) {
  out->clear();
  Statement st;
  std::string sql = std::string(kPreparedColumns) + " ORDER BY since, id";
  if (!prepare(sql.c_str(), &st)) return false;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    PreparedUnit u;
    read_unit(st.s, &u);
    out->push_back(std::move(u));
  }
  return rc == SQLITE_DONE;
}

// A table name cannot be a bound parameter, so it is joined into the SQL text. An empty table
// gives 0, an error such as an unknown table -1.
int64_t Registry::count_rows(const char* table) {
  Statement st;
  std::string sql = std::string("SELECT count(*) FROM ") + table;
  if (!prepare(sql.c_str(), &st) || sqlite3_step(st.s) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(st.s, 0);
}

}  // namespace qrv::rfh
