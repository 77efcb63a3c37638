/*
 * Runs the SQL behind one indexed or relative file and turns records into table rows and back.
 * create() builds a new database under a temporary name, while open() checks an existing one,
 * loads its meta row and prepares the statements that the other methods bind, step and reset. The
 * search methods fill a Row through fetch(), and the methods that write rows fill their parameters
 * through bind_row(), both relying on one fixed column order. Changes run between begin() and
 * commit() or rollback(), and add_undo() stores before-images that finish() later applies or
 * drops. Methods report failure by their return value and leave the reason in error_.
 */
#include "platform/rfh/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/rfh/busy.h"

namespace qrv::rfh {
namespace {

// The order is a contract with fetch(), undo_images() and bind_row(), which address columns by
// number: position is 0, k0 is 1, alternate key n is 2n with its sequence at 2n+1, and data is 8.
// Moving a column here means changing all three.
constexpr const char* kColumns = "position, k0, a1, s1, a2, s2, a3, s3, data";

// A relative file is searched by position whatever key number is passed.
std::string key_column(const FileMeta& m, int key) {
  if (m.organisation == kRelative) return "position";
  static const char* const names[] = {"k0", "a1", "a2", "a3"};
  return names[key];
}

// The duplicate sequence column of a key, empty for a unique key.
std::string seq_column(const FileMeta& m, int key) {
  if (m.organisation == kRelative || key == 0 || !m.keys[key].duplicates) return "";
  static const char* const names[] = {"", "s1", "s2", "s3"};
  return names[key];
}

// Builds the one-row search for a key and comparison. For alternate key 1 with duplicates, kAfter
// gives "(a1, s1) > (?1, ?2) ORDER BY a1, s1", so equal values are walked in sequence order; for a
// unique key the same search shrinks to "a1 > ?1" with no second parameter. kCount leaves the
// condition empty and is no search, so callers must stay below it.
std::string find_sql(const FileMeta& m, int key, Find how) {
  std::string k = key_column(m, key);
  std::string s = seq_column(m, key);
  std::string pair = s.empty() ? k : "(" + k + ", " + s + ")";
  std::string arg = s.empty() ? "?1" : "(?1, ?2)";
  std::string up = s.empty() ? k : k + ", " + s;
  // Both columns must descend together: kLe on a value with sequences 1, 2 and 3 then lands on 3,
  // the last of its duplicates, as a backward read needs.
  std::string down = s.empty() ? k + " DESC" : k + " DESC, " + s + " DESC";
  std::string where, order = up;
  switch (how) {
    case Find::kEq: where = k + " = ?1"; break;
    case Find::kGe: where = k + " >= ?1"; break;
    case Find::kGt: where = k + " > ?1"; break;
    case Find::kLt: where = k + " < ?1"; order = down; break;
    case Find::kLe: where = k + " <= ?1"; order = down; break;
    case Find::kFrom: where = pair + " >= " + arg; break;
    case Find::kTo: where = pair + " <= " + arg; order = down; break;
    case Find::kAfter: where = pair + " > " + arg; break;
    case Find::kBefore: where = pair + " < " + arg; order = down; break;
    case Find::kCount: break;
  }
  return std::string("SELECT ") + kColumns + " FROM records WHERE " + where + " ORDER BY " +
         order + " LIMIT 1";
}

// Writes the form parse_keys() reads back: a unique key of 8 bytes at offset 0 and a duplicate key
// of 4 bytes at offset 8 become "0,8,0;8,4,1". A file without keys gives an empty text.
std::string keys_text(const FileMeta& m) {
  std::string t;
  for (int i = 0; i < m.key_count; ++i) {
    if (i > 0) t += ';';
    t += std::to_string(m.keys[i].offset) + "," + std::to_string(m.keys[i].length) + "," +
         (m.keys[i].duplicates ? "1" : "0");
  }
  return t;
}

// Reads "OFFSET,LENGTH,DUPLICATES" groups joined by ";": decimal digits only, each value
// below 65536 (a longer or signed number is a damaged row, never wrapped into range).
bool parse_keys(const std::string& text, FileMeta* m) {
  int n = 0;
  size_t at = 0;
  // Reads at most six digits, so the value stays below 1000000 and cannot overflow 32 bits.
  // "65536" fails on the range, and "0000001" fails because a seventh digit is still waiting.
  auto number = [&](uint32_t* out) {
    size_t start = at;
    uint32_t v = 0;
    while (at < text.size() && at - start < 6 && text[at] >= '0' && text[at] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[at++] - '0');
    }
    *out = v;
    return at > start && v <= 65535 && (at == text.size() || text[at] < '0' || text[at] > '9');
  };
  while (at < text.size()) {
    // Checked before keys[n] is written, since the array holds 1 + kMaxAlternateKeys entries.
    if (n > kMaxAlternateKeys) return false;
    uint32_t off = 0, len = 0, dup = 0;
    if (!number(&off) || at >= text.size() || text[at++] != ',') return false;
    if (!number(&len) || at >= text.size() || text[at++] != ',') return false;
    if (!number(&dup)) return false;
    m->keys[n].offset = off;
    m->keys[n].length = len;
    m->keys[n].duplicates = dup != 0;
    ++n;
    if (at < text.size()) {
      if (text[at] != ';') return false;
      ++at;
      // A semicolon promises another group, so "0,8,0;" is refused. An empty text never enters the
      // loop and yields no keys, which valid_meta() accepts for a relative file only.
      if (at == text.size()) return false;
    }
  }
  m->key_count = n;
  return true;
}

// Guards both directions: create() calls it before writing a file and open() after loading one, so
// the rest of the class can rely on these limits.
bool valid_meta(const FileMeta& m) {
  if (m.organisation != kIndexed && m.organisation != kRelative) return false;
  if (m.min_length < 1 || m.max_length > kMaxRecordLength || m.min_length > m.max_length) {
    return false;
  }
  if (m.organisation == kRelative) return m.key_count == 0;
  if (m.key_count < 1) return false;
  for (int i = 0; i < m.key_count; ++i) {
    const KeySpec& k = m.keys[i];
    // Every key must lie inside the shortest allowed record, so that no record can be too short to
    // hold it: offset 8 with length 4 needs a min_length of at least 12. The sum is made in 64
    // bits so that it cannot wrap.
    if (k.length < 1 || k.offset + uint64_t{k.length} > m.min_length) return false;
  }
  return true;
}

// Compares 16 bytes, the 15 characters and the terminating zero, so an empty or shorter file
// fails. SQLite would accept an empty file as a new database. Closing a descriptor drops the POSIX
// locks the process holds on that file, so this has to run before SQLite opens it.
bool has_sqlite_header(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[16];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);  // this process holds no locks on the database file
  return n == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
}

bool journal_mode_is_wal(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    wal = t != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(t), "wal") == 0;
  }
  sqlite3_finalize(s);
  return wal;
}

// Reads errno, so it must be called before any other call can overwrite it.
const char* errno_status() {
  if (errno == EACCES || errno == EPERM || errno == EROFS) return kPermission;
  return kIoError;
}

}  // namespace

// Statements go first, because sqlite3_close refuses to close a connection that still has some.
// all_ holds each statement once, even where by_prime_ and by_position_ are the same one, and
// finalizing a null entry does nothing.
Store::~Store() {
  for (sqlite3_stmt* s : all_) sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
}

// sqlite3_errmsg describes the latest call on the connection, so this must run before the
// statement is reset or another one is stepped.
bool Store::fail(const char* what) {
  error_ = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
  return false;
}

sqlite3_stmt* Store::prepare(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    fail("prepare");
    s = nullptr;
  }
  all_.push_back(s);  // a failure too: open refuses a file with any statement missing
  return s;
}

bool Store::exec(sqlite3_stmt* s) {
  if (s == nullptr) return false;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) fail("step");
  sqlite3_reset(s);
  // Blobs are bound without a copy, so the bindings are dropped here before the caller's strings
  // can go away.
  sqlite3_clear_bindings(s);
  return ok;
}

// Copies the row out but does not reset the statement; the caller must do that afterwards, since
// the column pointers die with the reset. Columns that are NULL become empty strings and zero
// sequences.
int Store::fetch(sqlite3_stmt* s, Row* row) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) {
    fail("step");
    return -1;
  }
  row->position = sqlite3_column_int64(s, 0);
  for (int k = 0; k <= kMaxAlternateKeys; ++k) {
    // Key 2, for example, is read from column 4 and its sequence from column 5.
    int col = k == 0 ? 1 : 2 * k;
    const void* b = sqlite3_column_blob(s, col);
    int n = sqlite3_column_bytes(s, col);
    row->key[k].assign(static_cast<const char*>(b == nullptr ? "" : b), static_cast<size_t>(n));
    row->seq[k] = k == 0 ? 0 : sqlite3_column_int64(s, 2 * k + 1);
  }
  const void* d = sqlite3_column_blob(s, 8);
  row->data.assign(static_cast<const char*>(d == nullptr ? "" : d),
                   static_cast<size_t>(sqlite3_column_bytes(s, 8)));
  return 1;
}

// The blob is bound by reference, so the value must stay alive and unchanged until the statement
// has been stepped.
void Store::bind_key(sqlite3_stmt* s, int index, int key, const KeyValue& value) {
  if (meta_.organisation == kRelative) {
    sqlite3_bind_int64(s, index, value.number);
  } else {
    sqlite3_bind_blob(s, index, value.blob.data(), static_cast<int>(value.blob.size()),
                      SQLITE_STATIC);
  }
  static_cast<void>(key);
}

// Fills nine consecutive parameters in the order of kColumns; with first = 1 the position is ?1,
// k0 is ?2 and data is ?9. The row's strings are bound by reference and must outlive the step.
bool Store::bind_row(sqlite3_stmt* s, int first, const Row& row) {
  // Position 0 stands for "not chosen yet" and is bound as NULL, which makes the insert statement
  // pick a position.
  if (row.position == 0) {
    sqlite3_bind_null(s, first);
  } else {
    sqlite3_bind_int64(s, first, row.position);
  }
  for (int k = 0; k <= kMaxAlternateKeys; ++k) {
    int at = first + (k == 0 ? 1 : 2 * k);
    if (k < meta_.key_count) {
      sqlite3_bind_blob(s, at, row.key[k].data(), static_cast<int>(row.key[k].size()),
                        SQLITE_STATIC);
      if (k > 0) sqlite3_bind_int64(s, at + 1, row.seq[k]);
    } else {
      // Keys the file does not have are stored as NULL rather than as empty blobs.
      sqlite3_bind_null(s, at);
      if (k > 0) sqlite3_bind_null(s, at + 1);
    }
  }
  sqlite3_bind_blob(s, first + 8, row.data.data(), static_cast<int>(row.data.size()),
                    SQLITE_STATIC);
  return true;
}

// The fields are filled first and checked afterwards, so after false meta_ may hold cut values and
// must not be used.
bool Store::load_meta() {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT version, organisation, recording_mode, min_length, max_length, "
                         "recoverable, keys FROM meta WHERE id = 1",
                         -1, &s, nullptr) != SQLITE_OK) {
    return false;
  }
  bool ok = false;
  if (sqlite3_step(s) == SQLITE_ROW) {
    // A value outside its field's range is a damaged meta row, never cut to fit.
    auto in_range = [s](int column, int64_t most) {
      // Read in 64 bits, unlike the assignments below: a stored 65537 would be cut to a plausible
      // length of 1, and is caught here instead.
      int64_t v = sqlite3_column_int64(s, column);
      return v >= 0 && v <= most;
    };
    meta_.version = sqlite3_column_int(s, 0);
    meta_.organisation = static_cast<uint8_t>(sqlite3_column_int(s, 1));
    meta_.recording_mode = static_cast<uint8_t>(sqlite3_column_int(s, 2));
    meta_.min_length = static_cast<uint16_t>(sqlite3_column_int(s, 3));
    meta_.max_length = static_cast<uint16_t>(sqlite3_column_int(s, 4));
    meta_.recoverable = sqlite3_column_int(s, 5) != 0;
    const unsigned char* t = sqlite3_column_text(s, 6);
    ok = in_range(1, 255) && in_range(2, 255) && in_range(3, 65535) && in_range(4, 65535) &&
         parse_keys(t == nullptr ? "" : reinterpret_cast<const char*>(t), &meta_);
  }
  sqlite3_finalize(s);
  return ok;
}

// Works from the cheapest proof of identity to the most detailed, and prepares statements only
// once the layout is known, because their text depends on the organisation, the keys and the
// version.
const char* Store::open(const std::string& path, bool read_only) {
  if (!has_sqlite_header(path)) {
    if (::access(path.c_str(), R_OK) != 0) return errno_status();
    error_ = "not a file of the record file handler";
    return kConflict;
  }
  // NOMUTEX leaves out SQLite's own locking of the connection, so a Store must not be used by two
  // threads at once.
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  // Even a failed open usually leaves a handle in db_; it supplies the error text here and is
  // closed by the destructor.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    fail("open");
    return kIoError;
  }
  sqlite3_extended_result_codes(db_, 1);
  wait_in_short_steps(db_);
  sqlite3_stmt* s = nullptr;
  int app = 0, version = 0;
  if (sqlite3_prepare_v2(db_, "PRAGMA application_id", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    app = sqlite3_column_int(s, 0);
  }
  sqlite3_finalize(s);
  s = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    version = sqlite3_column_int(s, 0);
  }
  sqlite3_finalize(s);
  // The two header numbers are tested before load_meta(), so that a foreign database is turned
  // away without its tables being queried.
  if (app != kApplicationId || version < 1 || version > kContainerVersion || !load_meta() ||
      meta_.version > kContainerVersion || !valid_meta(meta_)) {
    error_ = "not a file of the record file handler, or of a newer version";
    return kConflict;
  }
  // Durability rests on WAL mode: a checkpoint under NORMAL syncs the WAL before it copies
  // frames and the database after, and the WAL restarts only once every frame is in the
  // database, so frames a restart overwrites were durable already (see sync()). A file left
  // in another journal mode is put back into WAL, or refused.
  wal_mode_ = journal_mode_is_wal(db_);
  // A read-only connection cannot change the mode, so it carries on with wal_mode_ false, and
  // wal_file() then reports no handle.
  if (!wal_mode_ && !read_only) {
    exec_waiting(db_, "PRAGMA journal_mode=WAL");
    wal_mode_ = journal_mode_is_wal(db_);
    if (!wal_mode_) {
      error_ = "the file cannot be put into WAL mode";
      return kIoError;
    }
  }
  // This setting belongs to the connection and is not stored in the database, so each writable
  // open has to make it.
  if (!read_only) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);

  // A relative file has a key_count of 0 but still needs one set of searches, over position.
  int keys = meta_.organisation == kRelative ? 1 : meta_.key_count;
  for (int k = 0; k < keys; ++k) {
    for (int f = 0; f < static_cast<int>(Find::kCount); ++f) {
      if ((find_[k][f] = prepare(find_sql(meta_, k, static_cast<Find>(f)))) == nullptr) {
        return kIoError;
      }
    }
    // For unique keys these two stay null, which duplicate_follows() and last_sequence() take as
    // "no duplicates".
    if (!seq_column(meta_, k).empty()) {
      std::string kc = key_column(meta_, k), sc = seq_column(meta_, k);
      follows_[k] = prepare("SELECT 1 FROM records WHERE " + kc + " = ?1 AND " + sc +
                            " > ?2 LIMIT 1");
      last_seq_[k] = prepare("SELECT max(" + sc + ") FROM records WHERE " + kc + " = ?1");
      if (follows_[k] == nullptr || last_seq_[k] == nullptr) return kIoError;
    }
  }
  std::string cols = kColumns;
  by_position_ = prepare("SELECT " + cols + " FROM records WHERE position = ?1");
  // A relative file's prime key is its record number, so both lookups share one statement.
  by_prime_ = meta_.organisation == kRelative ? by_position_
                                              : prepare("SELECT " + cols +
                                                        " FROM records WHERE k0 = ?1");
  const bool numbered = meta_.version >= 3 && meta_.organisation == kIndexed;
  // A given position is used as it is; NULL takes the next one. With records up to 5 and high at
  // 7, the new record gets max(5, 7) + 1 = 8. ifnull covers the empty table, whose max is NULL.
  insert_ = prepare("INSERT INTO records(" + cols + ") VALUES (" +
                    (numbered ? "coalesce(?1, (SELECT max(ifnull((SELECT max(position) FROM "
                                "records), 0), high) FROM meta WHERE id = 1) + 1)"
                              : "?1") +
                    ", ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  // A rewrite keeps the prime key; only the indexes of columns it sets are rewritten.
  update_ = prepare("UPDATE records SET a1 = ?3, s1 = ?4, a2 = ?5, s2 = ?6, a3 = ?7, s3 = ?8, "
                    "data = ?9 WHERE position = ?1");
  update_data_ = prepare("UPDATE records SET data = ?9 WHERE position = ?1");
  remove_ = prepare("DELETE FROM records WHERE position = ?1");
  if (numbered) {
    // Raises high only when no record lies above the deleted one. With positions 1 to 9, deleting
    // 5 changes nothing, while deleting 9 sets high to 9 and the next insert gets 10.
    raise_high_ = prepare("UPDATE meta SET high = ?1 WHERE id = 1 AND high < ?1 AND NOT EXISTS "
                          "(SELECT 1 FROM records WHERE position > ?1)");
  }
  // ?1 to ?9 are the row as bind_row() fills it, followed by slot, nonce and operation. ?13 exists
  // only from version 2 on, so add_undo() must make the same version test before binding it.
  add_undo_ = prepare(meta_.version >= 2
                          ? "INSERT INTO undo(slot, nonce, seq, op, " + cols +
                                ") VALUES (?10, ?11, ?13, ?12, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
                          : "INSERT INTO undo(slot, nonce, op, " + cols +
                                ") VALUES (?10, ?11, ?12, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  undo_rows_ = prepare("SELECT op, " + cols +
                       " FROM undo WHERE slot = ?1 AND nonce = ?2 ORDER BY seq DESC");
  drop_undo_ = prepare("DELETE FROM undo WHERE slot = ?1 AND nonce = ?2");
  others_ = prepare("SELECT slot, nonce FROM undo WHERE slot <> ?1 OR nonce <> ?2 "
                    "GROUP BY slot, nonce");
  touch_ = prepare("UPDATE meta SET durable = durable + 1 WHERE id = 1");
  begin_ = prepare("BEGIN IMMEDIATE");
  begin_read_ = prepare("BEGIN");
  commit_ = prepare("COMMIT");
  rollback_ = prepare("ROLLBACK");
  full_ = prepare("PRAGMA synchronous=FULL");
  normal_ = prepare("PRAGMA synchronous=NORMAL");
  // Catches the statements above whose result was not tested one by one.
  for (sqlite3_stmt* st : all_) {
    if (st == nullptr) return kIoError;
  }
  if (by_prime_ == nullptr) return kIoError;
  return kOk;
}

// The early tests mainly give precise messages; whether the name is still free is decided by
// link() at the end, since another process may create the file in the meantime.
const char* Store::create(const std::string& path, const FileMeta& meta, std::string* message) {
  if (!valid_meta(meta)) {
    *message = "the record lengths or keys are not valid";
    return kLength;
  }
  struct stat st;
  // lstat also counts a dangling symbolic link as an existing file.
  if (::lstat(path.c_str(), &st) == 0) {
    *message = "the file exists: " + path;
    return kExists;
  }
  std::random_device rd;
  // The temporary file sits beside the target because a hard link cannot cross file systems. The
  // process id and a random number keep concurrent creators apart.
  std::string tmp = path + ".creating-" + std::to_string(::getpid()) + "-" +
                    std::to_string(rd() & 0xFFFFFF);
  // The directory must exist: SQLite would report it only as "unable to open".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  // For "/name" the only slash stands first, so the part before it is empty and the root is meant.
  if (dir.empty()) dir = "/";
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *message = "the directory does not exist: " + dir;
    return kNotFound;
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    *message = "no permission to create files in " + dir;
    return kPermission;
  }
  sqlite3* db = nullptr;
  // Also runs after success, where removing the temporary name leaves the final path as the file's
  // only name. Unlinking a side file that is not there does no harm.
  auto cleanup = [&] {
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
    ::unlink(tmp.c_str());
    ::unlink((tmp + "-wal").c_str());
    ::unlink((tmp + "-shm").c_str());
    ::unlink((tmp + "-journal").c_str());
  };
  int rc = sqlite3_open_v2(tmp.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                           nullptr);
  // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a transaction.
  // WAL mode is recorded in the database, so later connections find it in place.
  std::string schema =
      "PRAGMA application_id = " + std::to_string(kApplicationId) +
      ";"
      "PRAGMA user_version = " + std::to_string(kContainerVersion) +
      ";"
      "PRAGMA journal_mode = WAL;"
      "BEGIN;"
      "CREATE TABLE meta(id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL, "
      "organisation INTEGER NOT NULL, recording_mode INTEGER NOT NULL, "
      "min_length INTEGER NOT NULL, max_length INTEGER NOT NULL, recoverable INTEGER NOT NULL, "
      "keys TEXT NOT NULL, durable INTEGER NOT NULL DEFAULT 0, high INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE records(position INTEGER PRIMARY KEY, k0 BLOB, a1 BLOB, s1 INTEGER, "
      "a2 BLOB, s2 INTEGER, a3 BLOB, s3 INTEGER, data BLOB NOT NULL);"
      "CREATE TABLE undo(slot INTEGER NOT NULL, nonce INTEGER NOT NULL, seq INTEGER NOT NULL, "
      "op INTEGER NOT NULL, position INTEGER NOT NULL, k0 BLOB, a1 BLOB, s1 INTEGER, "
      "a2 BLOB, s2 INTEGER, a3 BLOB, s3 INTEGER, data BLOB, PRIMARY KEY(slot, nonce, seq)) "
      "WITHOUT ROWID;";
  // An index over value and sequence matches the order find_sql() asks for, so a search for a
  // duplicate key needs no sort. The unique indexes make SQLite refuse a second record with the
  // same value. A relative file needs none, as position is the table's own key.
  if (meta.organisation == kIndexed) {
    schema += "CREATE UNIQUE INDEX records_k0 ON records(k0);";
    for (int k = 1; k < meta.key_count; ++k) {
      std::string n = std::to_string(k);
      schema += meta.keys[k].duplicates
                    ? "CREATE INDEX records_a" + n + " ON records(a" + n + ", s" + n + ");"
                    : "CREATE UNIQUE INDEX records_a" + n + " ON records(a" + n + ");";
    }
  }
  schema += "COMMIT;";
  if (rc != SQLITE_OK ||
      sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    *message = std::string("cannot create the database: ") + sqlite3_errmsg(db);
    cleanup();
    return kIoError;
  }
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db,
                          "INSERT INTO meta(id, version, organisation, recording_mode, "
                          "min_length, max_length, recoverable, keys) "
                          "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          -1, &s, nullptr);
  std::string keys = keys_text(meta);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(s, 1, kContainerVersion);
    sqlite3_bind_int(s, 2, meta.organisation);
    sqlite3_bind_int(s, 3, meta.recording_mode);
    sqlite3_bind_int(s, 4, meta.min_length);
    sqlite3_bind_int(s, 5, meta.max_length);
    sqlite3_bind_int(s, 6, meta.recoverable ? 1 : 0);
    sqlite3_bind_text(s, 7, keys.c_str(), -1, SQLITE_STATIC);
    rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_OK) {
    *message = std::string("cannot create the database: ") + sqlite3_errmsg(db);
    cleanup();
    return kIoError;
  }
  sqlite3_close(db);  // checkpoints and removes the temporary side files
  db = nullptr;
  // Only the main file gets the final name, so everything had to be in it by now. The mode is set
  // before the link, so the file never appears at its path with other rights. Unlike a rename,
  // link fails with EEXIST if the name is taken.
  if (::chmod(tmp.c_str(), 0660) != 0 || ::link(tmp.c_str(), path.c_str()) != 0) {
    // Taken before cleanup(), whose unlink calls may change errno.
    const char* st2 = errno == EEXIST ? kExists : errno_status();
    *message = errno == EEXIST ? "the file exists: " + path
                               : std::string("cannot create ") + path + ": " + strerror(errno);
    cleanup();
    return st2;
  }
  cleanup();
  return kOk;
}

// Binds the sequence only where the statement has a second parameter, that is for pair comparisons
// on a key with duplicates; elsewhere value.seq is ignored.
int Store::find(int key, Find how, const KeyValue& value, Row* row) {
  sqlite3_stmt* s = find_[meta_.organisation == kRelative ? 0 : key][static_cast<int>(how)];
  bind_key(s, 1, key, value);
  if (sqlite3_bind_parameter_count(s) >= 2) sqlite3_bind_int64(s, 2, value.seq);
  int r = fetch(s, row);
  // Outside a transaction the reset also ends the statement's read, which would otherwise hold on
  // to an old snapshot.
  sqlite3_reset(s);
  return r;
}

int Store::by_position(int64_t position, Row* row) {
  sqlite3_bind_int64(by_position_, 1, position);
  int r = fetch(by_position_, row);
  sqlite3_reset(by_position_);
  return r;
}

int Store::by_prime(const KeyValue& prime, Row* row) {
  bind_key(by_prime_, 1, 0, prime);
  int r = fetch(by_prime_, row);
  sqlite3_reset(by_prime_);
  return r;
}

// With sequences 1, 2 and 5 stored for a value, asking after 2 gives 1 and asking after 5 gives 0.
// An engine error gives -1.
int Store::duplicate_follows(int key, const std::string& value, int64_t seq) {
  sqlite3_stmt* s = follows_[key];
  if (s == nullptr) return 0;
  sqlite3_bind_blob(s, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, seq);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  fail("step");
  return -1;
}

int64_t Store::last_sequence(int key, const std::string& value) {
  sqlite3_stmt* s = last_seq_[key];
  if (s == nullptr) return 0;
  sqlite3_bind_blob(s, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  // max() gives a row even when nothing matches; its NULL reads as 0. A step without a row is
  // therefore an error.
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  if (rc != SQLITE_ROW) fail("step");
  sqlite3_reset(s);
  return v;
}

// SQLite does not allow the synchronous setting to change inside a transaction, so the switch
// comes before BEGIN. BEGIN IMMEDIATE takes the write lock at once, so a busy file fails here and
// not halfway through the changes.
bool Store::begin(bool durable) {
  durable_txn_ = durable;
  if (durable && !exec(full_)) return false;
  if (!exec(begin_)) {
    if (durable) exec(normal_);
    return false;
  }
  return true;
}

bool Store::commit() {
  bool ok = exec(commit_);
  // A failed COMMIT can leave the transaction open. rollback() closes it and also clears
  // durable_txn_, so the setting is restored once on either path.
  if (!ok) rollback();
  if (durable_txn_) exec(normal_);
  durable_txn_ = false;
  return ok;
}

// A plain BEGIN is deferred: the snapshot is fixed by the first read that follows, not by this
// call.
bool Store::begin_read() {
  durable_txn_ = false;
  return exec(begin_read_);
}

void Store::rollback() {
  // SQLite ends the transaction itself after some errors, and a ROLLBACK would then fail. The test
  // lets callers roll back after any failure.
  if (!sqlite3_get_autocommit(db_)) {
    // Keeps the message of the original failure in case ROLLBACK reports one of its own.
    std::string keep = error_;
    exec(rollback_);
    error_ = keep;
  }
  if (durable_txn_) exec(normal_);
  durable_txn_ = false;
}

bool Store::insert(Row* row) {
  bind_row(insert_, 1, *row);
  if (!exec(insert_)) return false;
  // position is the table's INTEGER PRIMARY KEY and so its rowid, which makes this right for given
  // and for chosen positions alike.
  row->position = sqlite3_last_insert_rowid(db_);
  return true;
}

// If each alternate key and its sequence is unchanged, only data is written and no index is
// touched. A position without a record changes nothing and still returns true.
bool Store::update(const Row& row, const Row& old) {
  bool keys_kept = true;
  for (int k = 1; k <= kMaxAlternateKeys; ++k) {
    keys_kept = keys_kept && row.key[k] == old.key[k] && row.seq[k] == old.seq[k];
  }
  sqlite3_stmt* s = keys_kept ? update_data_ : update_;
  bind_row(s, 1, row);
  return exec(s);
}

// Deleting a position that holds no record succeeds too, and finish() depends on that. The delete
// and the raising of high belong in one transaction, or a position could be given out again after
// a crash between them.
bool Store::remove(int64_t position) {
  sqlite3_bind_int64(remove_, 1, position);
  if (!exec(remove_)) return false;
  if (raise_high_ == nullptr) return true;
  sqlite3_bind_int64(raise_high_, 1, position);
  return exec(raise_high_);
}

bool Store::add_undo(int slot, int64_t nonce, int op, const Row& row) {
  bind_row(add_undo_, 1, row);
  sqlite3_bind_int64(add_undo_, 10, slot);
  sqlite3_bind_int64(add_undo_, 11, nonce);
  sqlite3_bind_int64(add_undo_, 12, op);
  // The counter moves on even if the insert fails; gaps do no harm, because undo_images() uses the
  // numbers only for their order.
  if (meta_.version >= 2) sqlite3_bind_int64(add_undo_, 13, ++undo_seq_);
  return exec(add_undo_);
}

bool Store::make_durable() {
  if (!begin(true)) return false;
  // Increments a counter so that the commit has something to write; a transaction without changes
  // would add nothing to the WAL.
  if (!exec(touch_)) {
    rollback();
    return false;
  }
  return commit();
}

// After false the list may hold some of the images and must not be applied.
bool Store::undo_images(int slot, int64_t nonce, std::vector<std::pair<int, Row>>* images) {
  images->clear();
  sqlite3_bind_int64(undo_rows_, 1, slot);
  sqlite3_bind_int64(undo_rows_, 2, nonce);
  for (;;) {
    int rc = sqlite3_step(undo_rows_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      fail("step");
      sqlite3_reset(undo_rows_);
      return false;
    }
    Row r;
    int op = sqlite3_column_int(undo_rows_, 0);
    r.position = sqlite3_column_int64(undo_rows_, 1);
    for (int k = 0; k <= kMaxAlternateKeys; ++k) {
      // The operation comes first in this result, so each column lies one further along than in
      // fetch(): key 2 is column 5, its sequence 6, and data 9.
      int col = 1 + (k == 0 ? 1 : 2 * k);
      const void* b = sqlite3_column_blob(undo_rows_, col);
      r.key[k].assign(static_cast<const char*>(b == nullptr ? "" : b),
                      static_cast<size_t>(sqlite3_column_bytes(undo_rows_, col)));
      if (k > 0) r.seq[k] = sqlite3_column_int64(undo_rows_, col + 1);
    }
    const void* d = sqlite3_column_blob(undo_rows_, 9);
    r.data.assign(static_cast<const char*>(d == nullptr ? "" : d),
                  static_cast<size_t>(sqlite3_column_bytes(undo_rows_, 9)));
    images->emplace_back(op, std::move(r));
  }
  sqlite3_reset(undo_rows_);
  return true;
}

bool Store::finish(int slot, int64_t nonce, bool undo) {
  // A commit's removal under NORMAL only where sync() can reach the WAL afterwards; the
  // synchronous setting cannot change inside the transaction, so this is decided first.
  if (!begin(undo || wal_file() == nullptr)) return false;
  if (undo) {
    std::vector<std::pair<int, Row>> images;
    // All images are read before the first change, so the query is finished when records and undo
    // rows are modified.
    if (!undo_images(slot, nonce, &images)) {
      rollback();
      return false;
    }
    for (auto& [op, r] : images) {
      // Both operations first clear the position. A rewritten record is removed and its image
      // inserted at the same position; for a deleted one the removal finds nothing and the image
      // returns. For a record inserted at 10 and then rewritten, the newer image is put back first
      // and the older entry then deletes it.
      if (!remove(r.position) || (op == kUndoChanged && !insert(&r))) {
        rollback();
        return false;
      }
    }
  }
  // The undo rows go in the same transaction as the restored records, so a crash leaves either the
  // whole unit still to be undone or none of it.
  sqlite3_bind_int64(drop_undo_, 1, slot);
  sqlite3_bind_int64(drop_undo_, 2, nonce);
  if (!exec(drop_undo_)) {
    rollback();
    return false;
  }
  return commit();
}

// The handle remains SQLite's and must not be closed here. It is asked for at each use and not
// kept.
sqlite3_file* Store::wal_file() {
  if (db_ == nullptr || !wal_mode_) return nullptr;
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK) {
    return nullptr;
  }
  // In WAL mode the pointer names the WAL once the connection has opened it (its first
  // transaction) and stays open until the connection closes; before that it names the
  // unopened rollback journal.
  return f != nullptr && f->pMethods != nullptr ? f : nullptr;
}

bool Store::sync() {
  return group_.sync([this] {
    sqlite3_file* f = wal_file();
    // make_durable() starts a write transaction of its own, which SQLite refuses while another is
    // open on this connection, so sync() must not be called inside one.
    if (f == nullptr) return make_durable();
    // The sync SQLite itself makes of the WAL at a commit under FULL.
    if (f->pMethods->xSync(f, SQLITE_SYNC_NORMAL) == SQLITE_OK) return true;
    // The file method is called directly, past the connection, so sqlite3_errmsg would know
    // nothing of this failure.
    error_ = "sync: the WAL file could not be synced";
    return false;
  });
}

// Leaves out only the exact pair: for (3, 77), units (3, 78) and (4, 77) are both listed. The
// grouping names each unit once however many undo rows it has.
bool Store::other_units(int slot, int64_t nonce, std::vector<std::pair<int, int64_t>>* out) {
  out->clear();
  sqlite3_bind_int64(others_, 1, slot);
  sqlite3_bind_int64(others_, 2, nonce);
  for (;;) {
    int rc = sqlite3_step(others_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      fail("step");
      sqlite3_reset(others_);
      return false;
    }
    out->emplace_back(sqlite3_column_int(others_, 0), sqlite3_column_int64(others_, 1));
  }
  sqlite3_reset(others_);
  return true;
}

}  // namespace qrv::rfh
