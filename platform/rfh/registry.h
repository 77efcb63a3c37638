// The registry of units of work: which processes are alive and which files their units of
// work touched, so that a dead owner's changes can be backed out (or completed).
//
// It is an SQLite database ZJDIR/run/rfh.db with the lock file ZJDIR/run/rfh.lck (the
// directory is made 0700 when missing). Every process claims a slot on first use: lock byte
// kFirstSlotByte + slot of the lock file, held for the life of the process (the kernel drops
// it when the process dies). Byte 0 serialises backouts: one at a time.
//
// A unit of work is named by (slot, nonce): the nonce is the process's random 42-bit
// process nonce shifted left 20 bits plus a counter, so a unit of work belongs to a live
// process exactly when its slot byte is held and the slot's recorded process nonce matches.
// Tables: owners(slot, pnonce, pid); files(slot, nonce, path), the files of a unit of work
// over several files, each written before the unit of work first changes that file;
// commits(slot, nonce), the durable commit record of such a unit of work.
// Units of work shared with other regions (registry_units.cc): prepared(id, slot, nonce,
// partner, state, detached, since), a unit prepared under its 16-byte id, "prepared" at a
// partner, "deciding" at the initiator, detached 1 once its process has left it in doubt;
// decisions(id, slot, nonce, since), the commit record of such a unit carrying the
// initiator's id. A prepared unit is never dead: nobody backs it out but its resolution.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qrv::rfh {

inline constexpr uint64_t kBackoutByte = 0;
inline constexpr uint64_t kFirstSlotByte = 16;
inline constexpr int kMaxSlots = 65536;

// The run directory of this installation's registry: ZJDIR (trailing blanks and NULs
// trimmed) and "/run"; "" when ZJDIR is not set.
inline std::string registry_run_directory() {
  const char* s = std::getenv("ZJDIR");
  std::string r = s == nullptr ? "" : s;
  while (!r.empty() && (r.back() == ' ' || r.back() == '\0')) r.pop_back();
  return r.empty() ? r : r + "/run";
}

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Opens the registry and claims a slot on first call. False when it cannot be used (no
  // ZJDIR, no directory, engine error, no free slot); tried again on the next call. On the
  // first success *stale receives the units of work a former owner of the slot left behind.
  bool ready(std::vector<int64_t>* stale);
  bool usable() const { return slot_ >= 0; }

  int slot() const { return slot_; }
  // A fresh nonce for the next unit of work.
  int64_t next_nonce();

  bool add_file(int64_t nonce, const std::string& path);
  bool write_commit(int64_t nonce);  // durable
  bool forget(int slot, int64_t nonce);

  // Whether unit of work (slot, nonce) has no live owner and is not prepared: whether it is
  // to be backed out (or completed). False (alive) when unknown.
  bool is_dead(int slot, int64_t nonce);
  // Whether the owner of (slot, nonce) is gone, prepared or not.
  bool owner_gone(int slot, int64_t nonce);
  bool committed(int slot, int64_t nonce, bool* out);
  bool files(int slot, int64_t nonce, std::vector<std::string>* out);

  // Units shared with other regions. `id` 16 bytes.
  struct PreparedUnit {
    std::string id;
    int slot = -1;
    int64_t nonce = 0;
    std::string partner;
    std::string state;  // "prepared", "deciding" or "deciding+" (partners prepared too)
    bool detached = false;
    int64_t since = 0;  // seconds since the epoch
  };
  // Makes (slot_, nonce) prepared under `id`: its files, then the row, durable.
  bool write_prepared(const std::string& id, int64_t nonce, const std::vector<std::string>& paths,
                      const std::string& partner, const char* state);
  // The commit point of a prepared unit: its commit record and files (so that a backout
  // completes it in each), with `decision` the record under `id`, and the prepared row gone;
  // durable.
  bool write_decided(const std::string& id, int slot, int64_t nonce,
                     const std::vector<std::string>& paths, bool decision);
  bool drop_prepared(int slot, int64_t nonce);
  bool detach_prepared(int slot, int64_t nonce);
  // The commit record under `id` and what it still owes.
  bool forget_decision(const std::string& id);
  // The prepared partners an initiator's commit record under `id` owes the outcome; once
  // each has heard it (heard()), the record goes.
  bool write_owed(const std::string& id, const std::vector<std::string>& partners);
  // `partner` heard the outcome of `id`: its row goes, and the commit record with the last
  // one. False on an engine error.
  bool heard(const std::string& id, const std::string& partner);
  // 1 found, 0 none, -1 engine error.
  int prepared_by_id(const std::string& id, PreparedUnit* out);
  int prepared_unit(int slot, int64_t nonce);
  // Whether any unit is prepared: 1, 0, -1 error. Asks the table again only after a change
  // (another connection's, seen through the data version, or this one's).
  int any_prepared();
  int has_decision(const std::string& id);
  bool prepared_units(std::vector<PreparedUnit>* out);
  int64_t count_rows(const char* table);

  bool lock_backout();
  void unlock_backout();

  // Leaves the connection unclosed (a forked child must not close it through SQLite).
  void abandon() {
    db_ = nullptr;
    owner_ = nullptr;
    data_version_ = nullptr;
  }

  const std::string& error() const { return error_; }

 private:
  bool open();
  bool exec(const char* sql);
  bool step(sqlite3_stmt* s);
  struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
  };
  bool prepare(const char* sql, Statement* out);
  bool insert_files(int slot, int64_t nonce, const std::vector<std::string>& paths);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* owner_ = nullptr;  // the process nonce of a slot's owner
  sqlite3_stmt* data_version_ = nullptr;
  int64_t seen_version_ = -1;
  int any_prepared_ = -1;          // -1: to be asked
  int lock_fd_ = -1;
  int slot_ = -1;
  int64_t pnonce_ = 0;
  int64_t counter_ = 0;
  std::string error_;
};

}  // namespace qrv::rfh
