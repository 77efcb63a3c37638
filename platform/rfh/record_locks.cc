// The process's record locks: which opener holds which lock byte, and which are retained
// for the unit of work.
#include "platform/rfh/handler.h"
#include "platform/rfh/handler_util.h"

#include <unistd.h>

namespace qrv::rfh {
namespace {

// How often a waiting lock looks again at a record of a unit in doubt.
constexpr useconds_t kInDoubtPollMicros = 50000;

}  // namespace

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
  // A record of a prepared unit stays locked when its process has left it in doubt.
  for (int held; (held = held_by_prepared(f, offset)) != 0;) {
    unlock_byte(f.lock_fd, offset);
    if (held < 0) return kIoError;
    if (!wait) return kLocked;
    ::usleep(kInDoubtPollMicros);
    r = lock_byte(f.lock_fd, offset, wait);
    if (r != LockResult::kGranted) return lock_status(r);
  }
  f.locks[offset].openers.insert(o.id);
  t.by_process = t.by_opener = true;
  taken->push_back(t);
  // A dead owner's changes are backed out in the transaction that uses the lock (transact).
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

}  // namespace qrv::rfh
