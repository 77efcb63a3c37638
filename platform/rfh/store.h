// The SQLite database of one indexed or relative file.
//
// Tables: meta (one row: container version, organisation, lengths, keys, recoverable),
// records (position, the prime key, up to three alternate keys each with a duplicate
// sequence number, the record's bytes) and undo (before-images of a unit of work). Keys are
// BLOBs, compared byte by byte. For a relative file the position is the record number and
// there are no key columns. All values are bound; every statement is prepared once per open.
// The database runs in WAL mode with synchronous=NORMAL. A durable step either syncs the WAL
// itself after its commit (sync()) or, where SQLite's handle of the WAL is not known, commits
// under FULL.
//
// Container versions: 1 keeps the undo rows in a rowid table numbered by AUTOINCREMENT with an
// index on (slot, nonce, seq); 2 keeps them in a WITHOUT ROWID table keyed (slot, nonce, seq),
// seq counted by the connection that writes the unit's rows (one connection per file and
// process). Versions 1 and 2 number the records of an indexed file by AUTOINCREMENT, which
// rewrites SQLite's sequence table at every write; 3 keeps a plain rowid table and meta.high:
// a new record takes the position after both the highest present and meta.high, and a delete
// of the highest record raises meta.high to its position, so that no position is given twice.
// An older file is used as it stands, with its own insert of records or undo rows, so that
// processes still running older code can share it; new files are version 3.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/rfh/group_sync.h"
#include "platform/rfh/rfh.h"

namespace qrv::rfh {

inline constexpr int kContainerVersion = 3;
inline constexpr int kApplicationId = 0x51525646;  // marks a database as one of our files

struct FileMeta {
  int version = kContainerVersion;
  uint8_t organisation = kIndexed;
  uint8_t recording_mode = 0;
  uint16_t min_length = 0;
  uint16_t max_length = 0;
  bool recoverable = false;
  int key_count = 0;                      // indexed: 1 + alternate keys; relative: 0
  KeySpec keys[1 + kMaxAlternateKeys];    // keys[0] the prime key
};

// One record as stored. key[0] is the prime key value, key[n] the n-th alternate key value
// with its duplicate sequence number seq[n] (0 for a unique key). Unused keys are empty.
struct Row {
  int64_t position = 0;
  std::string key[1 + kMaxAlternateKeys];
  int64_t seq[1 + kMaxAlternateKeys] = {};
  std::string data;
};

// How a search compares with its argument, in the order of the key of reference.
// kFrom/kTo/kAfter/kBefore take a full (value, sequence) pair, the others the value only.
enum class Find { kEq, kGe, kGt, kLt, kLe, kFrom, kTo, kAfter, kBefore, kCount };

// A value of the key of reference: `blob` for a key, `number` for a relative file; `seq` the
// duplicate sequence number.
struct KeyValue {
  std::string blob;
  int64_t number = 0;
  int64_t seq = 0;
};

// Operation recorded in an undo row.
inline constexpr int kUndoInserted = 1;  // undo: delete the record at the position
inline constexpr int kUndoChanged = 2;   // undo: put the before-image back (rewrite, delete)

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Opens an existing file. Returns a status: "00"; "39" not one of our files or of a newer
  // container version; "37" no permission; "30" engine error.
  const char* open(const std::string& path, bool read_only);

  // Creates the file at `path` from `meta`, mode 0660, never replacing an existing file:
  // built under a temporary name and moved into place. "00", "9F" exists, "35" directory
  // missing, "37" permission, "30" other; *message says why on failure.
  static const char* create(const std::string& path, const FileMeta& meta, std::string* message);

  // Leaves the connection unclosed (a forked child must not close it through SQLite).
  void abandon() { db_ = nullptr; }

  const FileMeta& meta() const { return meta_; }
  const std::string& error() const { return error_; }

  // Searches in the order of key `key` (relative files: the number). 1 found, 0 none,
  // -1 engine error.
  int find(int key, Find how, const KeyValue& value, Row* row);
  int by_position(int64_t position, Row* row);
  // The record with this prime key (relative: number). 1, 0, -1.
  int by_prime(const KeyValue& prime, Row* row);
  // Whether a record with the same value of alternate key `key` comes after (value, seq).
  int duplicate_follows(int key, const std::string& value, int64_t seq);
  // The highest duplicate sequence number of the value, 0 when none; -1 engine error.
  int64_t last_sequence(int key, const std::string& value);

  // One write transaction: begin() .. commit() or rollback(). `durable` commits under FULL.
  bool begin(bool durable);
  // One read transaction (a snapshot), ended by commit() or rollback().
  bool begin_read();
  bool commit();
  void rollback();

  // Inserts the row; with position 0 the next position is taken (sets row->position).
  bool insert(Row* row);
  // Rewrites the record at row.position, whose prime key stays; `old` is the record as
  // stored (alternate keys that stay are not rewritten in their indexes).
  bool update(const Row& row, const Row& old);
  bool remove(int64_t position);
  bool add_undo(int slot, int64_t nonce, int op, const Row& row);

  // A durable empty change: everything written before it survives a system crash.
  bool make_durable();

  // Makes everything committed to the file so far, by any process, durable: syncs the WAL
  // through SQLite's own handle of it (never a descriptor of ours, which could name a WAL file
  // SQLite has since deleted and made anew), or, where that handle is not known, commits an
  // empty change under FULL. Runs outside any transaction, so other writers go on meanwhile.
  // With shared syncs, one process's sync serves every process waiting at the time.
  bool sync();

  // Shares this file's syncs with the other processes through its lock file (open on
  // `lock_fd`); false when that cannot be done (each sync is then made alone).
  bool share_syncs(int lock_fd) { return group_.attach(lock_fd); }

  // Ends unit of work (slot, nonce) in this file in one transaction: with `undo`, its
  // before-images are applied in reverse first and the transaction is durable (FULL); then
  // its undo rows are deleted. Without `undo` (a commit) the transaction runs under NORMAL and
  // the caller must sync() before it counts the removal as durable.
  bool finish(int slot, int64_t nonce, bool undo);

  // The units of work other than (slot, nonce) holding undo rows here.
  bool other_units(int slot, int64_t nonce, std::vector<std::pair<int, int64_t>>* out);
  // The before-images of unit of work (slot, nonce) here with their operations, newest first.
  bool undo_images(int slot, int64_t nonce, std::vector<std::pair<int, Row>>* images);

  // SQLite's open handle of the WAL file, or nullptr when it is not known.
  sqlite3_file* wal_file();

 private:
  sqlite3_stmt* prepare(const std::string& sql);
  bool exec(sqlite3_stmt* s);   // steps to the end and resets
  int fetch(sqlite3_stmt* s, Row* row);  // steps once: 1 row (read into *row), 0 done, -1
  bool fail(const char* what);  // records the engine's message; returns false
  bool load_meta();
  void bind_key(sqlite3_stmt* s, int index, int key, const KeyValue& value);
  bool bind_row(sqlite3_stmt* s, int first, const Row& row);

  sqlite3* db_ = nullptr;
  FileMeta meta_;
  std::string error_;
  std::vector<sqlite3_stmt*> all_;
  sqlite3_stmt* find_[1 + kMaxAlternateKeys][static_cast<int>(Find::kCount)] = {};
  sqlite3_stmt* by_position_ = nullptr;
  sqlite3_stmt* by_prime_ = nullptr;
  sqlite3_stmt* follows_[1 + kMaxAlternateKeys] = {};
  sqlite3_stmt* last_seq_[1 + kMaxAlternateKeys] = {};
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* update_data_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* raise_high_ = nullptr;  // version 3, indexed
  sqlite3_stmt* add_undo_ = nullptr;
  sqlite3_stmt* undo_rows_ = nullptr;
  sqlite3_stmt* drop_undo_ = nullptr;
  sqlite3_stmt* others_ = nullptr;
  sqlite3_stmt* touch_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* full_ = nullptr;
  sqlite3_stmt* normal_ = nullptr;
  bool durable_txn_ = false;
  bool wal_mode_ = false;    // the connection was seen in WAL mode at open
  int64_t undo_seq_ = 0;     // version 2: the order of the undo rows this connection writes
  sqlite3_stmt* begin_read_ = nullptr;
  GroupSync group_;
};

}  // namespace qrv::rfh
