// Record operations on indexed and relative files: reads, starts, writes, rewrites, deletes.
#include "platform/rfh/handler.h"
#include "platform/rfh/handler_util.h"

#include <cstring>
#include <functional>
#include <string>

#include "platform/bytes/bytes.h"
#include "platform/common/message_log.h"

namespace qrv::rfh {
namespace {

constexpr int kLockedReadAttempts = 16;

bool locks_record(uint16_t op) {
  return op == kReadRandomLock || op == kReadRandomLockKeep || op == kReadNextLock;
}

}  // namespace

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

const char* Handler::deliver(Opener& o, ControlBlock* cb, const Row& row, int key) {
  // A stored record the file's lengths do not allow is a damaged file, whatever the read:
  // nothing is copied past the caller's area (max_length bytes) and the fault is logged.
  // Every key lies inside the minimum length, so a record under it is short of a key too.
  const FileMeta& m = o.file->store->meta();
  const size_t size = row.data.size();
  std::string why;
  if (size > m.max_length) {
    why = "is " + std::to_string(size) + " bytes, over the maximum " + std::to_string(m.max_length);
  } else if (size < m.min_length) {
    why = "is " + std::to_string(size) + " bytes, under the minimum " + std::to_string(m.min_length);
  }
  if (!why.empty()) {
    append_message_log("ZJRF0001E File " + o.file->path + " is damaged: the record at position " +
                       std::to_string(row.position) + " " + why);
    return kIoError;
  }
  std::memcpy(cb->record_area, row.data.data(), row.data.size());
  set_current_length(cb, static_cast<uint16_t>(row.data.size()));
  set_record_position(cb, static_cast<uint32_t>(row.position));
  if (o.file->store->meta().organisation == kRelative) {
    set_relative_number(cb, static_cast<uint32_t>(row.position));
  }
  o.cursor.state = Cursor::kAfter;
  o.cursor.key = key;
  o.cursor.at = row_key(*o.file, row, key);
  return kOk;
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
  bool lock = locks_record(op) && o.mode == kModeInputOutput;
  std::vector<Taken> taken;
  int found = -2;  // not looked for yet
  if (lock && !sequential_read && key == 0) {
    // A read by prime key knows its lock before the look: granted without waiting, one look
    // under it does. Otherwise the record is looked for first, and only a record found is
    // waited for.
    KeyValue prime = area_key(f, *cb, 0);
    bool none = f.store->meta().organisation == kRelative && prime.number == 0;
    const char* s = none ? kLocked : acquire(o, prime_lock(f, prime), false, &taken);
    if (same(s, kOk)) {
      s = transact(o, false, false,
                   [&](Store&) -> const char* {
                     found = find_for_read(o, op, *cb, key, &row, &missing);
                     return found < 0 ? nullptr : kOk;
                   },
                   &taken);
      if (s == nullptr) found = -1;
      if (found != 1) undo(o, &taken);
      if (s != nullptr && !same(s, kOk)) return s;
      lock = false;  // held
    } else if (!same(s, kLocked)) {
      return s;
    }
  }
  if (found == -2) found = find_for_read(o, op, *cb, key, &row, &missing);
  for (int attempt = 0; found == 1 && lock; ++attempt) {
    // Lock the record found, then read it again under the lock: it may have changed or gone
    // while we waited, or a dead owner's changes may have been backed out.
    uint64_t offset = prime_lock(f, row_key(f, row, 0));
    const char* s = acquire(o, offset, wait_flag(*cb), &taken);
    if (!same(s, kOk)) return s;
    Row again;
    s = transact(o, false, wait_flag(*cb),
                 [&](Store&) -> const char* {
                   found = find_for_read(o, op, *cb, key, &again, &missing);
                   return found < 0 ? nullptr : kOk;
                 },
                 &taken);
    if (s == nullptr) found = -1;
    if (s != nullptr && !same(s, kOk)) return s;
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
  const char* delivered = deliver(o, cb, row, key);
  if (!same(delivered, kOk)) {
    undo(o, &taken);
    return delivered;
  }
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

const char* Handler::lock_key(Opener& o, int key, const std::string& value, bool wait,
                              std::vector<Taken>* taken) {
  const char* s = acquire(o, lock_offset(static_cast<uint8_t>(key), value.data(), value.size()),
                          wait, taken);
  if (!same(s, kOk)) undo(o, taken);
  return s;
}

// The sign a step gives when it needs a record lock it could not take without waiting.
const char kWaitOutside[] = "w!";

const char* Handler::try_lock(Opener& o, uint64_t offset, std::vector<Taken>* taken) {
  const char* s = acquire(o, offset, false, taken);
  if (same(s, kLocked)) {
    waited_lock_ = offset;
    return kWaitOutside;
  }
  return s;
}

int Handler::dead_unit_in(File& f) {
  std::vector<std::pair<int, int64_t>> others;
  if (!f.store->other_units(registry_.slot(), unit_nonce_, &others)) return -1;
  for (const auto& [slot, nonce] : others) {
    if (registry_.is_dead(slot, nonce)) return 1;
  }
  return 0;
}

const char* Handler::transact(Opener& o, bool write, bool wait,
                              const std::function<const char*(Store&)>& step,
                              std::vector<Taken>* taken) {
  File& f = *o.file;
  Store& st = *f.store;
  // The undo rows hold only unfinished units: asking for one other than ours reads a page or
  // two, and only the owners of units found there are checked for life. A process killed by
  // SIGKILL or a power cut leaves no other sign.
  bool scan = st.meta().recoverable && registry_.usable();
  for (int attempt = 0;; ++attempt) {
    if (!(write ? st.begin(false) : st.begin_read())) return nullptr;
    int dead = scan ? dead_unit_in(f) : 0;
    if (dead != 0) {
      st.rollback();
      // Nobody may build on a dead owner's changes: back them out, then try again.
      if (dead < 0 || !recover_dead(f) || attempt == kLockedReadAttempts) return nullptr;
      continue;
    }
    const char* s = step(st);
    if (s == kWaitOutside) {
      // No record lock is waited for while SQLite's write lock is held.
      st.rollback();
      if (!wait || attempt == kLockedReadAttempts) return kLocked;
      s = acquire(o, waited_lock_, true, taken);
      if (!same(s, kOk)) return s;
      continue;
    }
    if (s == nullptr || !same(s, kOk)) {
      st.rollback();
      return s;
    }
    return st.commit() ? kOk : nullptr;
  }
}

const char* Handler::apply(Opener& o, bool recoverable, int undo_op, const Row& image,
                           const std::function<const char*(Store&)>& change, bool wait,
                           std::vector<Taken>* taken) {
  File& f = *o.file;
  if (recoverable) {
    const char* s = join_unit(f);
    if (!same(s, kOk)) {
      undo(o, taken);
      return s;
    }
  }
  // The look again under the locks, the change and its before-image: one transaction.
  const char* s = transact(o, true, wait,
                           [&](Store& st) -> const char* {
                             const char* c = change(st);
                             if (c == nullptr || !same(c, kOk) || !recoverable) return c;
                             return st.add_undo(registry_.slot(), unit_nonce_, undo_op, image)
                                        ? kOk
                                        : nullptr;
                           },
                           taken);
  if (s != nullptr && same(s, kOk)) {
    f.dirty = true;
    return kOk;
  }
  undo(o, taken);
  return s != nullptr ? s : engine_error(f, recoverable);
}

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
  std::vector<Taken> taken;
  const uint64_t lock = prime_lock(f, prime);
  // A key that exists answers at once, even while another unit holds its record. A lock
  // granted without waiting leaves that to the look in the change's transaction.
  const char* s = try_first(f) ? acquire(o, lock, false, &taken) : kLocked;
  int r = 0;
  if (same(s, kLocked)) {
    Row existing;
    r = f.store->by_prime(prime, &existing);
    if (r < 0) return engine_error(f, recoverable);
    if (r == 1) return kDuplicateKey;
    s = acquire(o, lock, wait_flag(*cb), &taken);
    if (!same(s, kOk)) {
      r = f.store->by_prime(prime, &existing);  // it may have appeared meanwhile
      if (r != 0) return r < 0 ? engine_error(f, recoverable) : kDuplicateKey;
      return s;
    }
  } else if (!same(s, kOk)) {
    return s;
  }
  for (int k = 1; k < m.key_count; ++k) {
    if (m.keys[k].duplicates) continue;
    KeyValue v;
    v.blob = row.key[k];
    Row other;
    r = f.store->find(k, Find::kEq, v, &other);
    if (r != 0) {
      undo(o, &taken);
      return r < 0 ? engine_error(f, recoverable) : kDuplicateKey;
    }
    if (recoverable && !same(s = lock_key(o, k, v.blob, wait_flag(*cb), &taken), kOk)) return s;
  }
  bool duplicate_made = false;
  s = apply(o, recoverable, kUndoInserted, row,
            [&](Store& st) -> const char* {
              Row again;
              int found = st.by_prime(prime, &again);
              if (found != 0) return found < 0 ? nullptr : kDuplicateKey;
              duplicate_made = false;
              for (int k = 1; k < m.key_count; ++k) {
                if (m.keys[k].duplicates) {
                  int64_t last = st.last_sequence(k, row.key[k]);
                  if (last < 0) return nullptr;
                  row.seq[k] = last + 1;
                  duplicate_made = duplicate_made || last > 0;
                  continue;
                }
                KeyValue v;
                v.blob = row.key[k];
                found = st.find(k, Find::kEq, v, &again);
                if (found != 0) return found < 0 ? nullptr : kDuplicateKey;
              }
              if (m.organisation != kRelative) row.position = 0;
              if (!st.insert(&row)) return nullptr;
              return row.position > 0xFFFFFFFFll ? kOutOfRange : kOk;
            },
            wait_flag(*cb), &taken);
  if (!same(s, kOk)) return s;
  if (recoverable) {
    retain(taken);
  } else {
    undo(o, &taken);  // committed at once: the key's lock has done its work
  }
  set_record_position(cb, static_cast<uint32_t>(row.position));
  return duplicate_made ? kDuplicateFollows : kOk;
}

// Finds the record named by the prime key (or number) in the area and locks it; *old gets it
// as it was before the lock (the change reads it again under the lock).
const char* Handler::lock_named(Opener& o, ControlBlock* cb, Row* old, uint64_t* offset,
                                std::vector<Taken>* taken) {
  File& f = *o.file;
  const FileMeta& m = f.store->meta();
  KeyValue prime = area_key(f, *cb, 0);
  if (m.organisation == kRelative && prime.number == 0) return kNoRecord;
  *offset = prime_lock(f, prime);
  // A missing record answers at once, even while another unit holds its key. A lock granted
  // without waiting leaves that to the look in the change's transaction (*old stays empty).
  if (try_first(f)) {
    const char* s = acquire(o, *offset, false, taken);
    if (!same(s, kLocked)) return s;
  }
  int r = f.store->by_prime(prime, old);
  if (r < 0) return engine_error(f, m.recoverable);
  if (r == 0) return kNoRecord;
  return acquire(o, *offset, wait_flag(*cb), taken);
}

bool Handler::try_first(const File& f) const {
  // The locks of a unique alternate key's values are waited for before the change's
  // transaction, as far as the record before the lock tells: such files look first.
  const FileMeta& m = f.store->meta();
  for (int k = 1; k < m.key_count; ++k) {
    if (!m.keys[k].duplicates) return false;
  }
  return true;
}

// Under the record's lock, in the change's transaction: the record again (*old), and the lock
// of each value of a unique alternate key in `values` (tried without waiting).
const char* Handler::look_again(Opener& o, Store& st, ControlBlock* cb, Row* old,
                                const std::function<std::vector<std::pair<int, std::string>>()>& values,
                                std::vector<Taken>* taken) {
  int r = st.by_prime(area_key(*o.file, *cb, 0), old);
  if (r != 1) return r < 0 ? nullptr : kNoRecord;
  if (!st.meta().recoverable) return kOk;
  for (const auto& [k, value] : values()) {
    const char* s = try_lock(o, lock_offset(static_cast<uint8_t>(k), value.data(), value.size()),
                             taken);
    if (!same(s, kOk)) return s;
  }
  return kOk;
}

const char* Handler::rewrite(Opener& o, ControlBlock* cb) {
  File& f = *o.file;
  const FileMeta& m = f.store->meta();
  uint16_t len = current_length(*cb);
  if (cb->record_area == nullptr || len < m.min_length || len > m.max_length) return kLength;
  bool recoverable = m.recoverable;
  Row old;
  uint64_t offset = 0;
  std::vector<Taken> taken;
  const char* s = lock_named(o, cb, &old, &offset, &taken);
  if (!same(s, kOk)) return s;
  Row row;
  row.data.assign(reinterpret_cast<const char*>(cb->record_area), len);
  fill_keys(f, &row);
  // The values of unique alternate keys that change, old and new: both stay locked, so that
  // nobody takes the old one before a rollback. Taken here with waiting as far as the record
  // before the lock tells; the change checks them against the record read under the lock.
  auto changed_values = [&]() {
    std::vector<std::pair<int, std::string>> v;
    for (int k = 1; k < m.key_count; ++k) {
      if (m.keys[k].duplicates || row.key[k] == old.key[k]) continue;
      v.emplace_back(k, old.key[k]);
      v.emplace_back(k, row.key[k]);
    }
    return v;
  };
  for (int k = 1; k < m.key_count; ++k) {
    if (m.keys[k].duplicates || row.key[k] == old.key[k]) continue;
    KeyValue v;
    v.blob = row.key[k];
    Row other;
    int r = f.store->find(k, Find::kEq, v, &other);
    if (r != 0) {
      undo(o, &taken);
      return r < 0 ? engine_error(f, recoverable) : kDuplicateKey;
    }
  }
  if (recoverable) {
    for (const auto& [k, value] : changed_values()) {
      if (!same(s = lock_key(o, k, value, wait_flag(*cb), &taken), kOk)) return s;
    }
  }
  s = apply(o, recoverable, kUndoChanged, old,
            [&](Store& st) -> const char* {
              const char* l = look_again(o, st, cb, &old, changed_values, &taken);
              if (!same(l, kOk)) return l;
              row.position = old.position;
              for (int k = 1; k < m.key_count; ++k) {
                bool changed = row.key[k] != old.key[k];
                if (m.keys[k].duplicates) {
                  // A changed duplicate key puts the record last among the new value's
                  // duplicates.
                  if (!changed) {
                    row.seq[k] = old.seq[k];
                    continue;
                  }
                  int64_t last = st.last_sequence(k, row.key[k]);
                  if (last < 0) return nullptr;
                  row.seq[k] = last + 1;
                  continue;
                }
                if (!changed) continue;
                KeyValue v;
                v.blob = row.key[k];
                Row other;
                int r = st.find(k, Find::kEq, v, &other);
                if (r != 0) return r < 0 ? nullptr : kDuplicateKey;
              }
              return st.update(row, old) ? kOk : nullptr;
            },
            wait_flag(*cb), &taken);
  if (!same(s, kOk)) return s;
  if (recoverable) retain(taken);
  set_record_position(cb, static_cast<uint32_t>(row.position));
  return kOk;
}

const char* Handler::erase(Opener& o, ControlBlock* cb) {
  File& f = *o.file;
  const FileMeta& m = f.store->meta();
  if (cb->record_area == nullptr && m.organisation != kRelative) return kLength;
  bool recoverable = m.recoverable;
  Row old;
  uint64_t offset = 0;
  std::vector<Taken> taken;
  const char* s = lock_named(o, cb, &old, &offset, &taken);
  if (!same(s, kOk)) return s;
  auto unique_values = [&]() {
    std::vector<std::pair<int, std::string>> v;
    for (int k = 1; k < m.key_count; ++k) {
      if (!m.keys[k].duplicates) v.emplace_back(k, old.key[k]);
    }
    return v;
  };
  if (recoverable) {
    for (const auto& [k, value] : unique_values()) {
      if (!same(s = lock_key(o, k, value, wait_flag(*cb), &taken), kOk)) return s;
    }
  }
  s = apply(o, recoverable, kUndoChanged, old,
            [&](Store& st) -> const char* {
              const char* l = look_again(o, st, cb, &old, unique_values, &taken);
              if (!same(l, kOk)) return l;
              return st.remove(old.position) ? kOk : nullptr;
            },
            wait_flag(*cb), &taken);
  if (!same(s, kOk)) return s;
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

}  // namespace qrv::rfh
