// The unit of work: joining it, phase one, commit, rollback, and backing out or completing
// the units of work of dead owners.
#include "platform/rfh/handler.h"
#include "platform/rfh/handler_util.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/common/message_log.h"
#include "platform/rfh/faults.h"

namespace qrv::rfh {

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
    if (ok && !finish_in_files(slot, nonce, paths, committed)) ok = false;
    if (ok) registry_.forget(slot, nonce);
  }
  registry_.unlock_backout();
  return ok;
}

bool Handler::finish_in_files(int slot, int64_t nonce, const std::vector<std::string>& paths,
                              bool committed) {
  bool ok = true;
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
    // A completed commit's removal is synced before the unit is forgotten.
    if (!store->finish(slot, nonce, !committed) || (committed && !store->sync())) ok = false;
  }
  return ok;
}

const char* Handler::engine_error(File& f, bool change) {
  if (change || !unit_files_.empty()) unusable_ = true;
  const std::string& why = f.store->error();
  append_message_log("ZJRF0002E File " + f.path + ": " + (why.empty() ? "engine error" : why));
  return kIoError;
}

// Durability of a commit. A unit's changes and undo rows, and the removal of its undo rows
// (the commit point of a unit in one file), are committed under NORMAL, so SQLite's write lock
// is free again before any sync; then the committer syncs the file's WAL (Store::sync) outside
// the lock, and several processes committing at once share the file system's flush. This is
// as durable as FULL because:
// - Every connection that can checkpoint runs in WAL mode with synchronous at least NORMAL
//   (Store::open checks the journal mode). Such a checkpoint syncs the WAL before it copies
//   frames and the database after, and the WAL restarts (frames overwritten from its start)
//   only once every frame is in the database: frames a restart overwrites were durable. So a
//   sync of the WAL after the commit makes the commit durable whatever others did meanwhile.
// - A commit is visible before it is durable: others may read it between our COMMIT and our
//   sync. So the unit keeps every record lock until its syncs have returned (end_unit runs
//   last), and nobody builds under a lock on what may still be lost. And a unit syncs the WAL
//   of every file where it holds a record lock but changed nothing: a record it read under
//   the lock may have been committed by a process that died before its own sync, and our
//   unit must not become durable without it.
// A unit over several files keeps three orders: every file's changes and undo rows are
// durable (WAL synced) before the registry's commit record is written; that record is
// durable (FULL) before any file's undo rows go; every file's removal is synced before the
// record is forgotten (a forget that reached the disk first would, after a power cut, back
// out one file's half of a committed unit). recover_unit keeps the same orders.

bool Handler::sync_unit_files() {
  for (auto& f : unit_files_) {
    if (f->dirty && !f->store->sync()) return false;
    f->dirty = false;
  }
  return true;
}

bool Handler::sync_locked_files() {
  auto locked_unchanged = [](const File& f) { return !f.locks.empty() && !f.in_unit; };
  for (auto& [path, f] : files_) {
    if (locked_unchanged(*f) && !f->store->sync()) return false;
  }
  for (auto& [id, o] : openers_) {
    if (o.file && files_.count(o.file->path) == 0 && locked_unchanged(*o.file) &&
        !o.file->store->sync()) {
      return false;
    }
  }
  return true;
}

const char* Handler::phase_one() {
  last_failed_ = false;
  if (unusable_) {
    last_failed_ = true;
    return kIoError;
  }
  if (unit_files_.size() > 1 && !sync_unit_files()) {
    unusable_ = last_failed_ = true;
    return kIoError;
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
    // One file: removing its undo rows is the commit point, durable once synced.
    Store& s = *unit_files_[0]->store;
    if (!s.finish(registry_.slot(), unit_nonce_, false)) {
      unusable_ = last_failed_ = true;
      return kIoError;
    }
    kill_point("before-commit-sync");
    if (!s.sync()) {
      unusable_ = last_failed_ = true;
      return kIoError;
    }
    kill_point("after-commit-sync");
  } else if (unit_files_.size() > 1) {
    if (!sync_unit_files()) {
      unusable_ = last_failed_ = true;
      return kIoError;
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
    kill_point("before-commit-sync");
    for (auto& f : unit_files_) {
      if (all && !f->store->sync()) all = false;
    }
    kill_point("after-commit-sync");
    if (all) {
      registry_.forget(registry_.slot(), unit_nonce_);
    } else {
      st = kIoError;
      last_failed_ = true;
    }
  }
  if (!sync_locked_files()) {
    st = kIoError;
    last_failed_ = true;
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
  // A prepared unit is left as it is: in doubt once the process has gone.
  std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
  if (guard.owns_lock() && !unit_files_.empty() && prepared_id_.empty()) rollback();
}

void Handler::abandon() {
  for (auto& [path, f] : files_) f->store->abandon();
  for (auto& f : unit_files_) f->store->abandon();
  for (auto& [id, o] : openers_) {
    if (o.file) o.file->store->abandon();
  }
  registry_.abandon();
}

}  // namespace qrv::rfh
