#include "platform/rfh/handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/names/names.h"
#include "platform/rfh/faults.h"
#include "platform/rfh/lock_file.h"

namespace qrv::rfh {
namespace {

constexpr int kLockedReadAttempts = 16;

void set_status(char* to, const char* status) {
  to[0] = status[0];
  to[1] = status[1];
}

bool same(const char* a, const char* b) { return a[0] == b[0] && a[1] == b[1]; }

std::string block_name(const char* name, size_t length) {
  if (name == nullptr) return "";
  if (length == 0) length = ::strnlen(name, names::kMaxName);
  std::string s(name, length);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

std::string lock_path(const std::string& path) { return path + "-lock"; }

bool is_sequential(uint8_t organisation) {
  return organisation == kLineSequential || organisation == kRecordSequential;
}

bool is_read(uint16_t op) {
  switch (op) {
    case kReadRandom: case kReadRandomLock: case kReadRandomLockKeep: case kReadNext:
    case kReadPrevious: case kReadNextLock: case kReadPosition: case kReadPositionAlt:
      return true;
    default:
      return false;
  }
}

bool is_start(uint16_t op) {
  switch (op) {
    case kStartEqual: case kStartNotLess: case kStartGreater: case kStartLess:
    case kStartNotGreater:
      return true;
    default:
      return false;
  }
}

bool locks_record(uint16_t op) {
  return op == kReadRandomLock || op == kReadRandomLockKeep || op == kReadNextLock;
}

bool wait_flag(const ControlBlock& cb) { return (cb.flags24 & kFlags24LockWait) != 0; }

const char* lock_status(LockResult r) {
  switch (r) {
    case LockResult::kGranted: return kOk;
    case LockResult::kBusy: return kLocked;
    case LockResult::kDeadlock: return kDeadlock;
    case LockResult::kError: return kIoError;
  }
  return kIoError;
}

// Validates an attribute record's lengths and keys; *why says what is wrong.
const char* check_attributes(const FileMeta& m, std::string* why) {
  if (m.organisation > kRelative) {
    *why = "unknown organisation";
    return kConflict;
  }
  if (m.max_length < 1 || m.max_length > kMaxRecordLength) {
    *why = "the maximum record length must be 1 to 32767";
    return kLength;
  }
  if (m.min_length < 1 || m.min_length > m.max_length) {
    *why = "the minimum record length must be 1 to the maximum";
    return kLength;
  }
  if (m.organisation != kIndexed) return kOk;
  if (m.key_count < 1 || m.key_count > 1 + kMaxAlternateKeys) {
    *why = "an indexed file has a prime key and at most 3 alternate keys";
    return kLength;
  }
  for (int k = 0; k < m.key_count; ++k) {
    if (m.keys[k].length < 1 || uint64_t{m.keys[k].offset} + m.keys[k].length > m.min_length) {
      *why = (k == 0 ? std::string("the prime key") : "alternate key " + std::to_string(k)) +
             " must lie inside the minimum record length";
      return kLength;
    }
  }
  return kOk;
}

}  // namespace

// --- Dispatch -----------------------------------------------------------------------------

int32_t Handler::call(uint16_t op, ControlBlock* cb) {
  std::lock_guard<std::mutex> guard(mutex_);
  const char* st;
  switch (op) {
    case kPhaseOne: st = phase_one(); break;
    case kCommit: st = commit(); break;
    case kRollback: st = rollback(); break;
    default:
      if (cb == nullptr) return 1;
      st = dispatch(op, cb);
  }
  if (cb != nullptr) set_status(cb->status, st);
  return 0;
}

int32_t Handler::status() {
  std::lock_guard<std::mutex> guard(mutex_);
  return (unusable_ || last_failed_) ? 1 : 0;
}

const char* Handler::dispatch(uint16_t op, ControlBlock* cb) {
  auto it = cb->handle == 0 ? openers_.end() : openers_.find(cb->handle);
  bool open_now = it != openers_.end();
  switch (op) {
    case kOpenInput: case kOpenOutput: case kOpenInputOutput:
      return open_now ? kAlreadyOpen : open(op, cb);
    case kFileInformation:
      return open_now ? kAlreadyOpen : information(cb);
    case kDeleteFile:
      return open_now ? kAlreadyOpen : delete_file(cb);
    default:
      break;
  }
  if (!open_now) return kNotOpen;
  Opener& o = it->second;
  if (op == kClose) return close(o, cb);
  if (o.sequential) return sequential(o, op, cb);
  if (is_read(op)) {
    if (o.mode == kModeOutput) return kReadRefused;
    return read(o, op, cb);
  }
  if (is_start(op)) {
    if (o.mode == kModeOutput) return kReadRefused;
    return start(o, op, cb);
  }
  switch (op) {
    case kWrite:
      return o.mode == kModeInput ? kWriteRefused : write(o, cb);
    case kRewrite:
      return o.mode != kModeInputOutput ? kRewriteRefused : rewrite(o, cb);
    case kDelete:
      return o.mode != kModeInputOutput ? kRewriteRefused : erase(o, cb);
    case kUnlockFile:
      release_opener(*o.file, o.id);
      return kOk;
    case kUnlockRecord:
      return unlock_record(o, cb);
    default:
      return kIoError;  // not an operation of this handler
  }
}

// --- Open, close, information, delete ------------------------------------------------------

const char* Handler::file_for(const std::string& path, std::shared_ptr<File>* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == EACCES ? kPermission : kNotFound;
  auto it = files_.find(path);
  if (it != files_.end()) {
    if (it->second->dev == st.st_dev && it->second->ino == st.st_ino) {
      *out = it->second;
      return kOk;
    }
    files_.erase(it);  // replaced on disk; whoever still uses the old one keeps it
  }
  auto f = std::make_shared<File>();
  f->path = path;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->store = std::make_unique<Store>();
  bool writable = ::access(path.c_str(), W_OK) == 0;
  const char* s = f->store->open(path, !writable);
  if (!same(s, kOk)) return s;
  f->lock_fd = lock_file_descriptor(lock_path(path), writable);
  files_[path] = f;
  *out = f;
  return kOk;
}

void Handler::prune(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  File& f = *it->second;
  if (f.openers == 0 && !f.in_unit && f.locks.empty()) files_.erase(it);
}

const char* Handler::open(uint16_t op, ControlBlock* cb) {
  std::string name = block_name(cb->file_name, name_length(*cb));
  if (name.empty()) return kNotFound;
  if (cb->organisation > kRelative) return kConflict;
  if (op == kOpenOutput) return create_from_block(cb, name);
  std::string path;
  if (names::locate(name, &path) != names::kFound) return kNotFound;
  uint8_t mode = static_cast<uint8_t>(op & 0xFF);
  if (::access(path.c_str(), mode == kModeInput ? R_OK : R_OK | W_OK) != 0) return kPermission;
  Opener o;
  o.mode = mode;
  o.organisation = cb->organisation;
  if (is_sequential(cb->organisation)) {
    if (op != kOpenInput) return kWriteRefused;
    const char* s = SequentialFile::open_input(path, cb->organisation, max_length(*cb),
                                               &o.sequential);
    if (!same(s, kOk)) return s;
  } else {
    path = canonical(path);
    std::shared_ptr<File> f;
    const char* s = file_for(path, &f);
    if (!same(s, kOk)) return s;
    const FileMeta& m = f->store->meta();
    if (m.organisation != cb->organisation) return kConflict;
    if (m.organisation == kRelative && max_length(*cb) != m.max_length) return kConflict;
    if (mode == kModeInputOutput && f->lock_fd < 0) return kIoError;
    if (m.recoverable) {
      // Back out what dead owners left; for update only with a usable registry.
      if (!registry_ready() && mode == kModeInputOutput) return kIoError;
      if (registry_.usable() && !recover_dead(*f)) return kIoError;
    }
    set_max_length(cb, m.max_length);
    set_min_length(cb, m.min_length);
    cb->recording_mode = m.recording_mode;
    o.file = f;
    ++f->openers;
  }
  o.id = ++next_id_;
  if (o.id == 0) o.id = ++next_id_;
  cb->handle = o.id;
  cb->open_mode = mode;
  openers_.emplace(o.id, std::move(o));
  return kOk;
}

const char* Handler::create_from_block(ControlBlock* cb, const std::string& name) {
  std::string path;
  if (names::creation_path(name, &path) != names::kFound) return kNotFound;
  Opener o;
  o.mode = kModeOutput;
  o.organisation = cb->organisation;
  if (is_sequential(cb->organisation)) {
    const char* s = SequentialFile::open_output(path, cb->organisation, max_length(*cb),
                                                cb->exclusive != 0, &o.sequential);
    if (!same(s, kOk)) return s;
  } else {
    std::string found;
    if (names::locate(name, &found) != names::kMissing) return kExists;
    FileMeta m;
    m.organisation = cb->organisation;
    m.recording_mode = cb->recording_mode;
    m.max_length = max_length(*cb);
    m.min_length = min_length(*cb);
    if (m.organisation == kRelative && m.min_length == 0) m.min_length = m.max_length;
    m.recoverable = false;
    if (m.organisation == kIndexed) {
      if (cb->key_definitions == nullptr) return kLength;
      m.key_count = read_key_definitions(cb->key_definitions, m.keys, 1 + kMaxAlternateKeys);
      if (m.key_count < 1) return kLength;
    }
    std::string why;
    const char* s = check_attributes(m, &why);
    if (!same(s, kOk)) return s;
    s = Store::create(path, m, &why);
    if (!same(s, kOk)) return s;
    lock_file_descriptor(lock_path(path), true);
    std::shared_ptr<File> f;
    s = file_for(canonical(path), &f);
    if (!same(s, kOk)) return s;
    o.file = f;
    ++f->openers;
  }
  o.id = ++next_id_;
  if (o.id == 0) o.id = ++next_id_;
  cb->handle = o.id;
  cb->open_mode = kModeOutput;
  openers_.emplace(o.id, std::move(o));
  return kOk;
}

const char* Handler::information(ControlBlock* cb) {
  std::string name = block_name(cb->file_name, name_length(*cb));
  std::string path;
  if (name.empty() || names::locate(name, &path) != names::kFound) return kNotFound;
  path = canonical(path);
  Store temp;
  const Store* store = &temp;
  auto it = files_.find(path);
  if (it != files_.end()) {
    store = it->second->store.get();
  } else {
    const char* s = temp.open(path, ::access(path.c_str(), W_OK) != 0);
    if (!same(s, kOk)) return s;
  }
  const FileMeta& m = store->meta();
  cb->organisation = m.organisation;
  set_max_length(cb, m.max_length);
  set_min_length(cb, m.min_length);
  cb->recording_mode = m.recording_mode;
  cb->format = 0;
  if (cb->key_definitions != nullptr && m.organisation == kIndexed) {
    write_key_definitions(cb->key_definitions, m.keys, m.key_count);
  }
  return kOk;
}

const char* Handler::delete_file(ControlBlock* cb) {
  std::string name = block_name(cb->file_name, name_length(*cb));
  std::string path;
  if (name.empty() || names::locate(name, &path) != names::kFound) return kNotFound;
  if (!is_sequential(cb->organisation)) {
    path = canonical(path);
    auto it = files_.find(path);
    if (it != files_.end()) {
      if (it->second->openers > 0 || it->second->in_unit || !it->second->locks.empty()) {
        return kAlreadyOpen;
      }
      files_.erase(it);
    } else {
      Store check;
      const char* s = check.open(path, ::access(path.c_str(), W_OK) != 0);
      if (!same(s, kOk)) return s;
    }
  }
  if (::unlink(path.c_str()) != 0) return errno == EACCES || errno == EPERM ? kPermission : kIoError;
  if (!is_sequential(cb->organisation)) {
    for (const char* side : {"-wal", "-shm", "-lock"}) ::unlink((path + side).c_str());
  }
  return kOk;
}

const char* Handler::close(Opener& o, ControlBlock* cb) {
  if (o.file) {
    release_opener(*o.file, o.id);
    --o.file->openers;
  }
  std::string path = o.file ? o.file->path : "";
  openers_.erase(o.id);
  if (!path.empty()) prune(path);
  cb->open_mode = kModeNotOpen;
  cb->handle = 0;
  return kOk;
}

const char* Handler::sequential(Opener& o, uint16_t op, ControlBlock* cb) {
  SequentialFile& f = *o.sequential;
  if (op == kReadNext) {
    if (f.writing()) return kReadRefused;
    if (cb->record_area == nullptr) return kLength;
    uint16_t n = 0;
    const char* s = f.read(cb->record_area, &n);
    if (same(s, kOk) || same(s, kTruncated)) set_current_length(cb, n);
    return s;
  }
  if (op == kWrite) {
    if (!f.writing()) return kWriteRefused;
    if (cb->record_area == nullptr) return kLength;
    return f.write(cb->record_area, current_length(*cb));
  }
  if (is_read(op) || is_start(op)) return kReadRefused;
  return kWriteRefused;
}

// --- Keys ---------------------------------------------------------------------------------

bool Handler::valid_key(const File& f, int key) const {
  const FileMeta& m = f.store->meta();
  if (m.organisation == kRelative) return true;
  return key >= 0 && key < m.key_count;
}

KeyValue Handler::area_key(const File& f, const ControlBlock& cb, int key) const {
  KeyValue v;
  const FileMeta& m = f.store->meta();
  if (m.organisation == kRelative) {
    v.number = relative_number(cb);
  } else {
    const KeySpec& k = m.keys[key];
    v.blob.assign(reinterpret_cast<const char*>(cb.record_area) + k.offset, k.length);
  }
  return v;
}

KeyValue Handler::row_key(const File& f, const Row& row, int key) const {
  KeyValue v;
  if (f.store->meta().organisation == kRelative) {
    v.number = row.position;
  } else {
    v.blob = row.key[key];
    v.seq = row.seq[key];
  }
  return v;
}

void Handler::fill_keys(const File& f, Row* row) const {
  const FileMeta& m = f.store->meta();
  for (int k = 0; k < m.key_count; ++k) row->key[k] = row->data.substr(m.keys[k].offset, m.keys[k].length);
}

uint64_t Handler::prime_lock(const File& f, const KeyValue& prime) const {
  if (f.store->meta().organisation == kRelative) {
    uint8_t b[4];
    store_be32(b, static_cast<uint32_t>(prime.number));
    return lock_offset(0, b, 4);
  }
  return lock_offset(0, prime.blob.data(), prime.blob.size());
}

// --- Reads and starts ---------------------------------------------------------------------

int Handler::find_for_read(Opener& o, uint16_t op, const ControlBlock& cb, int key, Row* row,
                           const char** status) {
  Store& s = *o.file->store;
  const Cursor& c = o.cursor;
  switch (op) {
    case kReadNext: case kReadNextLock: case kReadPrevious: {
      if (c.state == Cursor::kNone) {
        *status = kNoPosition;
        return 0;
      }
      Find how;
      if (op == kReadPrevious) {
        how = c.state == Cursor::kStarted ? Find::kTo : Find::kBefore;
      } else {
        how = c.state == Cursor::kStarted ? Find::kFrom : Find::kAfter;
      }
      *status = kEnd;
      return s.find(c.key, how, c.at, row);
    }
    case kReadPosition: case kReadPositionAlt:
      *status = kNoRecord;
      return s.by_position(record_position(cb), row);
    default: {
      KeyValue v = area_key(*o.file, cb, key);
      *status = kNoRecord;
      if (s.meta().organisation == kRelative && v.number == 0) return 0;
      return s.find(key, Find::kEq, v, row);
    }
  }
}

void Handler::deliver(Opener& o, ControlBlock* cb, const Row& row, int key) {
  std::memcpy(cb->record_area, row.data.data(), row.data.size());
  set_current_length(cb, static_cast<uint16_t>(row.data.size()));
  set_record_position(cb, static_cast<uint32_t>(row.position));
  if (o.file->store->meta().organisation == kRelative) {
    set_relative_number(cb, static_cast<uint32_t>(row.position));
  }
  o.cursor.state = Cursor::kAfter;
  o.cursor.key = key;
  o.cursor.at = row_key(*o.file, row, key);
}

const char* Handler::read(Opener& o, uint16_t op, ControlBlock* cb) {
  File& f = *o.file;
  if (cb->record_area == nullptr) return kLength;
  bool sequential_read = op == kReadNext || op == kReadNextLock || op == kReadPrevious;
  int key = sequential_read ? o.cursor.key : key_of_reference(*cb);
  if (f.store->meta().organisation == kRelative) key = 0;
  if (!valid_key(f, key)) return kConflict;
  Row row;
  const char* missing = kNoRecord;
  int found = find_for_read(o, op, *cb, key, &row, &missing);
  bool lock = locks_record(op) && o.mode == kModeInputOutput;
  std::vector<Taken> taken;
  for (int attempt = 0; found == 1 && lock; ++attempt) {
    // Lock the record found, then read it again under the lock: it may have changed or gone
    // while we waited, or a dead owner's changes may have been backed out.
    uint64_t offset = prime_lock(f, row_key(f, row, 0));
    const char* s = acquire(o, offset, wait_flag(*cb), &taken);
    if (!same(s, kOk)) return s;
    Row again;
    found = find_for_read(o, op, *cb, key, &again, &missing);
    if (found == 1 && again.position == row.position) {
      row = std::move(again);
      break;
    }
    undo(o, &taken);
    if (found == 1) row = std::move(again);
    if (attempt == kLockedReadAttempts) return kLocked;
  }
  if (found < 0) return engine_error(f, false);
  if (found == 0) {
    if (!same(missing, kNoPosition)) o.cursor.state = Cursor::kNone;
    return missing;
  }
  deliver(o, cb, row, key);
  if (key > 0 && f.store->meta().keys[key].duplicates) {
    int more = f.store->duplicate_follows(key, row.key[key], row.seq[key]);
    if (more < 0) return engine_error(f, false);
    if (more == 1) return kDuplicateFollows;
  }
  return kOk;
}

const char* Handler::start(Opener& o, uint16_t op, ControlBlock* cb) {
  File& f = *o.file;
  int key = f.store->meta().organisation == kRelative ? 0 : key_of_reference(*cb);
  if (!valid_key(f, key)) return kConflict;
  if (cb->record_area == nullptr && f.store->meta().organisation != kRelative) return kLength;
  Find how = Find::kEq;
  switch (op) {
    case kStartNotLess: how = Find::kGe; break;
    case kStartGreater: how = Find::kGt; break;
    case kStartLess: how = Find::kLt; break;
    case kStartNotGreater: how = Find::kLe; break;
    default: break;
  }
  Row row;
  int found = f.store->find(key, how, area_key(f, *cb, key), &row);
  if (found < 0) return engine_error(f, false);
  if (found == 0) {
    o.cursor.state = Cursor::kNone;
    return kNoRecord;
  }
  o.cursor.state = Cursor::kStarted;
  o.cursor.key = key;
  o.cursor.at = row_key(f, row, key);
  set_record_position(cb, static_cast<uint32_t>(row.position));
  if (f.store->meta().organisation == kRelative) {
    set_relative_number(cb, static_cast<uint32_t>(row.position));
  }
  return kOk;
}

// --- Changes ------------------------------------------------------------------------------

const char* Handler::write(Opener& o, ControlBlock* cb) {
  File& f = *o.file;
  const FileMeta& m = f.store->meta();
  uint16_t len = current_length(*cb);
  if (cb->record_area == nullptr || len < m.min_length || len > m.max_length) return kLength;
  Row row;
  row.data.assign(reinterpret_cast<const char*>(cb->record_area), len);
  fill_keys(f, &row);
  KeyValue prime = area_key(f, *cb, 0);
  if (m.organisation == kRelative) {
    if (prime.number == 0 || prime.number > kMaxRelativeNumber) return kOutOfRange;
    row.position = prime.number;
  }
  bool recoverable = m.recoverable && o.mode == kModeInputOutput;
  Row existing;
  int r = f.store->by_prime(prime, &existing);
  if (r < 0) return engine_error(f, recoverable);
  if (r == 1) return kDuplicateKey;
  std::vector<Taken> taken;
  const char* s = acquire(o, prime_lock(f, prime), wait_flag(*cb), &taken);
  r = f.store->by_prime(prime, &existing);  // look again: it may have appeared meanwhile
  if (r < 0) {
    undo(o, &taken);
    return engine_error(f, recoverable);
  }
  if (r == 1) {
    undo(o, &taken);
    return kDuplicateKey;
  }
  if (!same(s, kOk)) return s;
  bool duplicate_made = false;
  for (int k = 1; k < m.key_count; ++k) {
    KeyValue v;
    v.blob = row.key[k];
    if (m.keys[k].duplicates) {
      int64_t last = f.store->last_sequence(k, row.key[k]);
      if (last < 0) {
        undo(o, &taken);
        return engine_error(f, recoverable);
      }
      row.seq[k] = last + 1;
      duplicate_made = duplicate_made || last > 0;
      continue;
    }
    Row other;
    r = f.store->find(k, Find::kEq, v, &other);
    if (r != 0) {
      undo(o, &taken);
      return r < 0 ? engine_error(f, recoverable) : kDuplicateKey;
    }
    if (recoverable) {
      s = acquire(o, lock_offset(static_cast<uint8_t>(k), v.blob.data(), v.blob.size()),
                  wait_flag(*cb), &taken);
      if (!same(s, kOk)) {
        undo(o, &taken);
        return s;
      }
    }
  }
  if (recoverable) {
    s = join_unit(f);
    if (!same(s, kOk)) {
      undo(o, &taken);
      return s;
    }
  }
  if (!f.store->begin(false)) {
    undo(o, &taken);
    return engine_error(f, recoverable);
  }
  bool ok = f.store->insert(&row);
  if (ok && row.position > 0xFFFFFFFFll) {
    f.store->rollback();
    undo(o, &taken);
    return kOutOfRange;
  }
  ok = ok && (!recoverable || f.store->add_undo(registry_.slot(), unit_nonce_, kUndoInserted, row));
  ok = ok && f.store->commit();
  if (!ok) {
    f.store->rollback();
    undo(o, &taken);
    return engine_error(f, recoverable);
  }
  if (recoverable) {
    retain(taken);
  } else {
    undo(o, &taken);  // committed at once: the key's lock has done its work
  }
  f.dirty = true;
  set_record_position(cb, static_cast<uint32_t>(row.position));
  return duplicate_made ? kDuplicateFollows : kOk;
}

const char* Handler::rewrite(Opener& o, ControlBlock* cb) {
  File& f = *o.file;
  const FileMeta& m = f.store->meta();
  uint16_t len = current_length(*cb);
  if (cb->record_area == nullptr || len < m.min_length || len > m.max_length) return kLength;
  KeyValue prime = area_key(f, *cb, 0);
  bool recoverable = m.recoverable;
  Row old;
  int r = m.organisation == kRelative && prime.number == 0 ? 0 : f.store->by_prime(prime, &old);
  if (r < 0) return engine_error(f, recoverable);
  if (r == 0) return kNoRecord;
  std::vector<Taken> taken;
  const char* s = acquire(o, prime_lock(f, prime), wait_flag(*cb), &taken);
  if (!same(s, kOk)) return s;
  r = f.store->by_prime(prime, &old);
  if (r != 1) {
    undo(o, &taken);
    return r < 0 ? engine_error(f, recoverable) : kNoRecord;
  }
  Row row;
  row.position = old.position;
  row.data.assign(reinterpret_cast<const char*>(cb->record_area), len);
  fill_keys(f, &row);
  for (int k = 1; k < m.key_count; ++k) {
    bool changed = row.key[k] != old.key[k];
    if (m.keys[k].duplicates) {
      if (!changed) {
        row.seq[k] = old.seq[k];
        continue;
      }
      int64_t last = f.store->last_sequence(k, row.key[k]);
      if (last < 0) {
        undo(o, &taken);
        return engine_error(f, recoverable);
      }
      row.seq[k] = last + 1;
      continue;
    }
    if (!changed) continue;
    KeyValue v;
    v.blob = row.key[k];
    Row other;
    r = f.store->find(k, Find::kEq, v, &other);
    if (r != 0) {
      undo(o, &taken);
      return r < 0 ? engine_error(f, recoverable) : kDuplicateKey;
    }
    if (recoverable) {
      for (const std::string* value : {&old.key[k], &row.key[k]}) {
        s = acquire(o, lock_offset(static_cast<uint8_t>(k), value->data(), value->size()),
                    wait_flag(*cb), &taken);
        if (!same(s, kOk)) {
          undo(o, &taken);
          return s;
        }
      }
    }
  }
  if (recoverable) {
    s = join_unit(f);
    if (!same(s, kOk)) {
      undo(o, &taken);
      return s;
    }
  }
  bool ok = f.store->begin(false);
  ok = ok && (!recoverable || f.store->add_undo(registry_.slot(), unit_nonce_, kUndoChanged, old));
  ok = ok && f.store->update(row) && f.store->commit();
  if (!ok) {
    f.store->rollback();
    undo(o, &taken);
    return engine_error(f, recoverable);
  }
  if (recoverable) retain(taken);
  f.dirty = true;
  set_record_position(cb, static_cast<uint32_t>(row.position));
  return kOk;
}

const char* Handler::erase(Opener& o, ControlBlock* cb) {
  File& f = *o.file;
  const FileMeta& m = f.store->meta();
  if (cb->record_area == nullptr && m.organisation != kRelative) return kLength;
  KeyValue prime = area_key(f, *cb, 0);
  bool recoverable = m.recoverable;
  Row old;
  int r = m.organisation == kRelative && prime.number == 0 ? 0 : f.store->by_prime(prime, &old);
  if (r < 0) return engine_error(f, recoverable);
  if (r == 0) return kNoRecord;
  std::vector<Taken> taken;
  uint64_t offset = prime_lock(f, prime);
  const char* s = acquire(o, offset, wait_flag(*cb), &taken);
  if (!same(s, kOk)) return s;
  r = f.store->by_prime(prime, &old);
  if (r != 1) {
    undo(o, &taken);
    return r < 0 ? engine_error(f, recoverable) : kNoRecord;
  }
  if (recoverable) {
    for (int k = 1; k < m.key_count; ++k) {
      if (m.keys[k].duplicates) continue;
      s = acquire(o, lock_offset(static_cast<uint8_t>(k), old.key[k].data(), old.key[k].size()),
                  wait_flag(*cb), &taken);
      if (!same(s, kOk)) {
        undo(o, &taken);
        return s;
      }
    }
    s = join_unit(f);
    if (!same(s, kOk)) {
      undo(o, &taken);
      return s;
    }
  }
  bool ok = f.store->begin(false);
  ok = ok && (!recoverable || f.store->add_undo(registry_.slot(), unit_nonce_, kUndoChanged, old));
  ok = ok && f.store->remove(old.position) && f.store->commit();
  if (!ok) {
    f.store->rollback();
    undo(o, &taken);
    return engine_error(f, recoverable);
  }
  f.dirty = true;
  set_record_position(cb, static_cast<uint32_t>(old.position));
  if (recoverable) {
    retain(taken);
  } else {
    release(f, o.id, offset);  // the record is gone: nothing left to hold
  }
  return kOk;
}

const char* Handler::unlock_record(Opener& o, ControlBlock* cb) {
  File& f = *o.file;
  if (cb->record_area == nullptr && f.store->meta().organisation != kRelative) return kLength;
  release(f, o.id, prime_lock(f, area_key(f, *cb, 0)));
  return kOk;
}

// --- Locks --------------------------------------------------------------------------------

const char* Handler::acquire(Opener& o, uint64_t offset, bool wait, std::vector<Taken>* taken) {
  File& f = *o.file;
  Taken t;
  t.file = &f;
  t.offset = offset;
  auto it = f.locks.find(offset);
  if (it != f.locks.end()) {
    t.by_opener = it->second.openers.insert(o.id).second;
    taken->push_back(t);
    return kOk;
  }
  if (f.lock_fd < 0) return kIoError;
  LockResult r = lock_byte(f.lock_fd, offset, wait);
  if (r != LockResult::kGranted) return lock_status(r);
  f.locks[offset].openers.insert(o.id);
  t.by_process = t.by_opener = true;
  taken->push_back(t);
  // Nobody may build on a dead owner's changes: back them out before the lock is used.
  if (f.store->meta().recoverable && registry_.usable() && !recover_dead(f)) {
    undo(o, taken);
    return kIoError;
  }
  return kOk;
}

void Handler::undo(Opener& o, std::vector<Taken>* taken) {
  for (auto it = taken->rbegin(); it != taken->rend(); ++it) {
    auto h = it->file->locks.find(it->offset);
    if (h == it->file->locks.end()) continue;
    if (it->by_opener) h->second.openers.erase(o.id);
    if (it->by_process && h->second.openers.empty() && !h->second.retained) {
      unlock_byte(it->file->lock_fd, it->offset);
      it->file->locks.erase(h);
    }
  }
  taken->clear();
}

void Handler::retain(const std::vector<Taken>& taken) {
  for (const Taken& t : taken) {
    auto h = t.file->locks.find(t.offset);
    if (h != t.file->locks.end()) h->second.retained = true;
  }
}

void Handler::release(File& f, uint32_t opener, uint64_t offset) {
  auto h = f.locks.find(offset);
  if (h == f.locks.end()) return;
  h->second.openers.erase(opener);
  if (h->second.openers.empty() && !h->second.retained) {
    unlock_byte(f.lock_fd, offset);
    f.locks.erase(h);
  }
}

void Handler::release_opener(File& f, uint32_t opener) {
  for (auto h = f.locks.begin(); h != f.locks.end();) {
    h->second.openers.erase(opener);
    if (h->second.openers.empty() && !h->second.retained) {
      unlock_byte(f.lock_fd, h->first);
      h = f.locks.erase(h);
    } else {
      ++h;
    }
  }
}

void Handler::release_everything() {
  auto drop = [](File& f) {
    for (const auto& [offset, hold] : f.locks) unlock_byte(f.lock_fd, offset);
    f.locks.clear();
  };
  for (auto& [path, f] : files_) drop(*f);
  for (auto& f : unit_files_) drop(*f);
}

// --- Unit of work -------------------------------------------------------------------------

bool Handler::registry_ready() {
  if (registry_.usable()) return true;
  std::vector<int64_t> stale;
  if (!registry_.ready(&stale)) return false;
  // A former owner of our slot died with units of work: finish them now.
  for (int64_t nonce : stale) recover_unit(registry_.slot(), nonce, "");
  return true;
}

const char* Handler::join_unit(File& f) {
  if (unusable_) return kIoError;
  if (f.in_unit) return kOk;
  if (!registry_ready()) return kIoError;
  if (unit_nonce_ == 0) unit_nonce_ = registry_.next_nonce();
  // A unit of work in one file needs no registry rows: its undo rows in the file name it and
  // the owners table tells whether it is alive. From the second file on, the registry names
  // every file before the file holds an undo row, so a backout finds them all.
  if (!unit_files_.empty()) {
    bool ok = true;
    if (!unit_registered_) {
      for (auto& u : unit_files_) ok = ok && registry_.add_file(unit_nonce_, u->path);
    }
    if (!ok || !registry_.add_file(unit_nonce_, f.path)) return kIoError;
    unit_registered_ = true;
  }
  f.in_unit = true;
  auto it = files_.find(f.path);
  if (it != files_.end() && it->second.get() == &f) {
    unit_files_.push_back(it->second);
  } else {
    for (auto& [id, o] : openers_) {
      if (o.file.get() == &f) {
        unit_files_.push_back(o.file);
        break;
      }
    }
  }
  return kOk;
}

bool Handler::recover_dead(File& f) {
  std::vector<std::pair<int, int64_t>> others;
  if (!f.store->other_units(registry_.slot(), unit_nonce_, &others)) return false;
  bool ok = true;
  for (const auto& [slot, nonce] : others) {
    if (slot == registry_.slot() && (nonce == unit_nonce_)) continue;
    if (registry_.is_dead(slot, nonce) && !recover_unit(slot, nonce, f.path)) ok = false;
  }
  return ok;
}

bool Handler::recover_unit(int slot, int64_t nonce, const std::string& hint) {
  if (!registry_.lock_backout()) return false;
  bool ok = true;
  if (registry_.is_dead(slot, nonce)) {
    bool committed = false;
    std::vector<std::string> paths;
    ok = registry_.committed(slot, nonce, &committed) && registry_.files(slot, nonce, &paths);
    if (!hint.empty() && std::find(paths.begin(), paths.end(), hint) == paths.end()) {
      paths.push_back(hint);
    }
    for (const std::string& path : paths) {
      Store* store = nullptr;
      Store temp;
      auto it = files_.find(path);
      if (it != files_.end()) {
        store = it->second->store.get();
      } else {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;  // the file is gone
        if (!same(temp.open(path, false), kOk)) {
          ok = false;
          continue;
        }
        store = &temp;
      }
      if (!store->finish(slot, nonce, !committed)) ok = false;
    }
    if (ok) registry_.forget(slot, nonce);
  }
  registry_.unlock_backout();
  return ok;
}

const char* Handler::engine_error(File& f, bool change) {
  static_cast<void>(f);
  if (change || !unit_files_.empty()) unusable_ = true;
  return kIoError;
}

const char* Handler::phase_one() {
  last_failed_ = false;
  if (unusable_) {
    last_failed_ = true;
    return kIoError;
  }
  if (unit_files_.size() > 1) {
    for (auto& f : unit_files_) {
      if (f->dirty && !f->store->make_durable()) {
        unusable_ = last_failed_ = true;
        return kIoError;
      }
      f->dirty = false;
    }
  }
  return kOk;
}

const char* Handler::commit() {
  last_failed_ = false;
  if (unusable_) {
    last_failed_ = true;
    return kIoError;
  }
  const char* st = kOk;
  if (unit_files_.size() == 1) {
    // One file: removing its undo rows durably is the commit point.
    if (!unit_files_[0]->store->finish(registry_.slot(), unit_nonce_, false)) {
      unusable_ = last_failed_ = true;
      return kIoError;
    }
  } else if (unit_files_.size() > 1) {
    for (auto& f : unit_files_) {
      if (f->dirty && !f->store->make_durable()) {
        unusable_ = last_failed_ = true;
        return kIoError;
      }
      f->dirty = false;
    }
    if (!registry_.write_commit(unit_nonce_)) {
      unusable_ = last_failed_ = true;
      return kIoError;
    }
    kill_point("after-commit-record");
    // Committed. Should a removal fail, the commit record stays and whoever backs out this
    // unit of work after our death completes it instead.
    bool all = true;
    for (auto& f : unit_files_) {
      if (!f->store->finish(registry_.slot(), unit_nonce_, false)) all = false;
    }
    if (all) {
      registry_.forget(registry_.slot(), unit_nonce_);
    } else {
      st = kIoError;
      last_failed_ = true;
    }
  }
  end_unit();
  return st;
}

const char* Handler::rollback() {
  last_failed_ = false;
  bool ok = true;
  for (auto it = unit_files_.rbegin(); it != unit_files_.rend(); ++it) {
    if (!(*it)->store->finish(registry_.slot(), unit_nonce_, true)) ok = false;
  }
  if (!ok) {
    // The locks stay: nobody may see the half-restored records; a later rollback retries.
    last_failed_ = true;
    return kIoError;
  }
  if (unit_registered_) registry_.forget(registry_.slot(), unit_nonce_);
  unusable_ = false;
  end_unit();
  return kOk;
}

void Handler::end_unit() {
  release_everything();
  std::vector<std::string> paths;
  for (auto& f : unit_files_) {
    f->in_unit = false;
    f->dirty = false;
    paths.push_back(f->path);
  }
  unit_files_.clear();
  unit_nonce_ = 0;
  unit_registered_ = false;
  for (const auto& p : paths) prune(p);
}

void Handler::at_exit() {
  // A thread may be waiting for a record lock inside the handler: then leave the unit of work
  // to the others, who back it out once this process has gone.
  std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
  if (guard.owns_lock() && !unit_files_.empty()) rollback();
}

void Handler::abandon() {
  for (auto& [path, f] : files_) f->store->abandon();
  for (auto& f : unit_files_) f->store->abandon();
  for (auto& [id, o] : openers_) {
    if (o.file) o.file->store->abandon();
  }
  registry_.abandon();
}

// --- Creation -----------------------------------------------------------------------------

int32_t Handler::create(Attributes* a) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto refuse = [a](const char* status, const std::string& why) {
    set_status(a->status, status);
    std::snprintf(a->message, sizeof a->message, "%s", why.c_str());
    return 1;
  };
  std::string name = block_name(a->name, a->name_length);
  std::string path;
  if (name.empty() || names::creation_path(name, &path) != names::kFound) {
    return refuse(kNotFound, "the file name cannot be formed: " + name);
  }
  std::string found;
  int where = names::locate(name, &found);
  struct stat st;
  if (where == names::kFound || where == names::kNotRegular || ::lstat(path.c_str(), &st) == 0) {
    return refuse(kExists, "the file exists: " + (where == names::kFound ? found : path));
  }
  FileMeta m;
  m.organisation = a->organisation;
  m.min_length = a->min_length;
  m.max_length = a->max_length;
  m.recording_mode = a->min_length == a->max_length ? 0 : 1;
  m.recoverable = a->recoverable;
  if (a->organisation == kIndexed) {
    if (a->alternate_count < 0 || a->alternate_count > kMaxAlternateKeys) {
      return refuse(kLength, "an indexed file has at most 3 alternate keys");
    }
    m.key_count = 1 + a->alternate_count;
    m.keys[0] = a->prime;
    m.keys[0].duplicates = false;
    for (int k = 0; k < a->alternate_count; ++k) m.keys[k + 1] = a->alternate[k];
  }
  std::string why;
  const char* s = check_attributes(m, &why);
  if (!same(s, kOk)) return refuse(s, why);
  if (is_sequential(m.organisation)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) {
      return refuse(errno == EEXIST ? kExists : errno == EACCES ? kPermission : kNotFound,
                    "cannot create " + path + ": " + std::strerror(errno));
    }
    ::fchmod(fd, 0660);
    ::close(fd);
  } else {
    s = Store::create(path, m, &why);
    if (!same(s, kOk)) return refuse(s, why);
    if (lock_file_descriptor(lock_path(path), true) < 0) {
      return refuse(kIoError, "cannot create " + lock_path(path) + ": " + std::strerror(errno));
    }
  }
  set_status(a->status, kOk);
  a->message[0] = '\0';
  return 0;
}

// --- The process's handler ----------------------------------------------------------------

namespace {

std::atomic<Handler*> g_handler{nullptr};
std::vector<Handler*>* g_abandoned = nullptr;  // keeps a forked child's inheritance reachable

void in_child() {
  Handler* h = g_handler.exchange(nullptr);
  if (h != nullptr) {
    h->abandon();
    if (g_abandoned == nullptr) g_abandoned = new std::vector<Handler*>;
    g_abandoned->push_back(h);
  }
  abandon_lock_files();
}

void at_process_exit() {
  Handler* h = g_handler.load();
  if (h != nullptr) h->at_exit();
}

}  // namespace

Handler& handler() {
  Handler* h = g_handler.load();
  if (h != nullptr) return *h;
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, in_child);
    std::atexit(at_process_exit);
  });
  auto* fresh = new Handler;
  Handler* expected = nullptr;
  if (!g_handler.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

}  // namespace qrv::rfh
