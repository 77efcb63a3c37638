// The unit of work: joining it, phase one, commit, rollback, and backing out or completing
// the units of work of dead owners.
#include "platform/rfh/handler.h"
#include "platform/rfh/handler_util.h"

#include <sys/stat.h>

#include <algorithm>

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

}  // namespace qrv::rfh
