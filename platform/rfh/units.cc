// Units of work shared with other regions: prepare, commit under a unit id, detach, and the
// resolution of units in doubt.
#include <cstring>

#include "platform/rfh/faults.h"
#include "platform/rfh/handler.h"
#include "platform/rfh/handler_util.h"
#include "platform/rfh/lock_file.h"

namespace qrv::rfh {
namespace {

constexpr char kNoUnit[] = "23";
// The state goes into the unit's registry row through unit_prepare, and unit_list compares it
// there to tell 1 ("deciding") from 2 ("deciding+"). Any other state, such as "prepared", is
// listed as 0.
constexpr char kDeciding[] = "deciding";
constexpr char kDecidingWithPrepared[] = "deciding+";  // other partners are prepared too
constexpr char kUnitBusy[] = "41";

std::string id_of(const UnitRequest& r) {
  // The length is passed explicitly because the id is binary. Its number is big-endian, so a small
  // one starts with zero bytes, and a conversion that stopped at the first zero would give
  // different units the same id.
  return std::string(reinterpret_cast<const char*>(r.id), kUnitIdLength);
}

std::string trimmed_partner(const char (&name)[8]) {
  // The field has no terminator, so its size bounds the copy; "SYSA" followed by four blanks
  // becomes "SYSA", and an all-blank field becomes an empty string.
  std::string p(name, sizeof name);
  while (!p.empty() && (p.back() == ' ' || p.back() == '\0')) p.pop_back();
  return p;
}

std::string partner_of(const UnitRequest& r) { return trimmed_partner(r.partner); }

}  // namespace

// Takes mutex_ once for the whole operation; the unit_* methods below take no lock themselves and
// rely on it. Apart from a null request the return value is 0 even when the operation fails, so
// callers must look at r->status.
int32_t Handler::unit(uint16_t op, UnitRequest* r) {
  if (r == nullptr) return 1;
  std::lock_guard<std::mutex> guard(mutex_);
  const char* st = kOk;
  if (!registry_ready()) {
    st = kIoError;
  } else {
    switch (op) {
      case kUnitNewNumber:
        r->number = static_cast<uint64_t>(registry_.next_nonce());
        break;
      case kUnitPrepare: st = unit_prepare(*r, "prepared"); break;
      case kUnitDeciding:
        st = unit_prepare(*r, r->keep != 0 ? kDecidingWithPrepared : kDeciding);
        // The owed list is written only once the unit is prepared. If that write fails the status
        // is an error but prepared_id_ is already set, so a following kUnitRollback goes through
        // unit_rollback and clears the registry too.
        if (same(st, kOk) && r->owed != nullptr) {
          std::vector<std::string> owed;
          for (uint32_t i = 0; i < r->owed_count; ++i) owed.push_back(trimmed_partner(r->owed[i]));
          if (!registry_.write_owed(id_of(*r), owed)) st = kIoError;
        }
        break;
      case kUnitHeard: st = registry_.heard(id_of(*r), partner_of(*r)) ? kOk : kIoError; break;
      case kUnitCommit: st = unit_commit(id_of(*r), r->keep != 0); break;
      case kUnitRollback: st = prepared_id_.empty() ? rollback() : unit_rollback(); break;
      case kUnitDetach: st = unit_detach(); break;
      case kUnitForget: st = registry_.forget_decision(id_of(*r)) ? kOk : kIoError; break;
      case kUnitAnswer: {
        Registry::PreparedUnit u;
        // The commit record is looked up first and outranks a prepared row for the same id. A
        // negative result from either lookup becomes an error, because answering "rolled back"
        // from an unreadable registry could make a partner back out a committed unit.
        int decided = registry_.has_decision(id_of(*r));
        int prepared = decided == 0 ? registry_.prepared_by_id(id_of(*r), &u) : 0;
        if (decided < 0 || prepared < 0) {
          st = kIoError;
        } else {
          r->answer = decided == 1    ? kAnswerCommitted
                      : prepared == 1 ? kAnswerPending
                                      : kAnswerRolledBack;
        }
        break;
      }
      case kUnitList: st = unit_list(r); break;
      case kUnitResolveCommit: st = unit_resolve(id_of(*r), true, r->keep != 0); break;
      case kUnitResolveBackout: st = unit_resolve(id_of(*r), false, false); break;
      default: st = kIoError;
    }
  }
  set_status(r->status, st);
  return 0;
}

const char* Handler::unit_prepare(const UnitRequest& r, const char* state) {
  if (unusable_) return kIoError;
  // Preparing again under the same id is allowed and rewrites the row; a different id is refused
  // while one is prepared.
  if (!prepared_id_.empty() && prepared_id_ != id_of(r)) return kUnitBusy;
  if (unit_nonce_ == 0) unit_nonce_ = registry_.next_nonce();
  // Every change of the unit is durable before the unit counts as prepared.
  if (!sync_unit_files()) {
    // After a failed sync the state of the files on disk is unknown, so this flag makes later
    // prepares and commits fail at once.
    unusable_ = true;
    return kIoError;
  }
  std::vector<std::string> paths;
  for (auto& f : unit_files_) paths.push_back(f->path);
  if (!registry_.write_prepared(id_of(r), unit_nonce_, paths, partner_of(r), state)) {
    return kIoError;
  }
  unit_registered_ = true;
  // Set only after the row is written: a failed write leaves the process's unit unprepared, and
  // kUnitRollback then takes the plain rollback() path.
  prepared_id_ = id_of(r);
  kill_point("after-prepared");
  return kOk;
}

const char* Handler::unit_commit(const std::string& id, bool keep) {
  if (unusable_) return kIoError;
  if (unit_nonce_ == 0) unit_nonce_ = registry_.next_nonce();
  // Slot and nonce are copied before commit() runs, so that forget() below names this unit
  // whatever commit() does to the members.
  const int slot = registry_.slot();
  const int64_t nonce = unit_nonce_;
  // The commit point: from here a backout of the unit completes it instead.
  std::vector<std::string> paths;
  for (auto& f : unit_files_) paths.push_back(f->path);
  if (!registry_.write_decided(id, slot, nonce, paths, keep)) {
    last_failed_ = true;
    return kIoError;
  }
  prepared_id_.clear();
  kill_point("after-decision-record");
  const char* st = commit();
  // Should a removal have failed, the commit record stays for whoever completes the unit.
  if (same(st, kOk)) registry_.forget(slot, nonce);
  return st;
}

const char* Handler::unit_rollback() {
  const int slot = registry_.slot();
  const int64_t nonce = unit_nonce_;
  const std::string id = prepared_id_;
  const char* st = rollback();
  // Returning here keeps prepared_id_ and the registry rows, so the unit still counts as prepared
  // and the rollback can be requested again.
  if (!same(st, kOk)) return st;
  prepared_id_.clear();
  // Backed out: the partners it would have owed the outcome are owed nothing.
  return registry_.drop_prepared(slot, nonce) && registry_.forget(slot, nonce) &&
                 registry_.forget_decision(id)
             ? kOk
             : kIoError;
}

const char* Handler::unit_detach() {
  if (prepared_id_.empty()) return kUnitBusy;
  // The registry is told first; if that fails, the process still holds the unit as prepared and
  // can commit it, roll it back or detach it again.
  if (!registry_.detach_prepared(registry_.slot(), unit_nonce_)) return kIoError;
  // The unit is no longer the process's: its before-images stay in the files and its
  // records are answered as locked (held_by_prepared) until it is resolved.
  prepared_id_.clear();
  end_unit();
  return kOk;
}

const char* Handler::unit_list(UnitRequest* r) {
  std::vector<Registry::PreparedUnit> all;
  if (!registry_.prepared_units(&all)) return kIoError;
  r->count = 0;
  r->prepared = static_cast<uint32_t>(all.size());
  int64_t decisions = registry_.count_rows("decisions");
  if (decisions < 0) return kIoError;
  r->decisions = static_cast<uint32_t>(decisions);
  for (const auto& u : all) {
    // A prepared unit whose process is still running is not in doubt, so it is counted in
    // r->prepared but not listed.
    if (!u.detached && !registry_.owner_gone(u.slot, u.nonce)) continue;
    if (r->list != nullptr && r->count < r->capacity) {
      InDoubtUnit& e = r->list[r->count];
      std::memset(&e, 0, sizeof e);
      std::memcpy(e.id, u.id.data(), std::min<size_t>(u.id.size(), kUnitIdLength));
      std::memset(e.partner, ' ', sizeof e.partner);
      std::memcpy(e.partner, u.partner.data(), std::min(u.partner.size(), sizeof e.partner));
      e.deciding = u.state == kDeciding ? 1 : u.state == kDecidingWithPrepared ? 2 : 0;
      e.since = u.since;
    }
    // Counts past the capacity too: with room for 2 and 3 units in doubt, two entries are stored
    // and count is 3, which tells the caller how much room to ask for. A null list gives the
    // number alone.
    ++r->count;
  }
  return kOk;
}

const char* Handler::unit_resolve(const std::string& id, bool commit, bool keep) {
  // Held from the lookup to the end, so the unit found is the one resolved. Every branch below
  // sets st and falls through to the single unlock; an early return would leave the lock held.
  if (!registry_.lock_backout()) return kIoError;
  Registry::PreparedUnit u;
  const char* st = kOk;
  int found = registry_.prepared_by_id(id, &u);
  std::vector<std::string> paths;
  if (found < 0) {
    st = kIoError;
  } else if (found == 0) {
    st = kNoUnit;
  } else if (!u.detached && !registry_.owner_gone(u.slot, u.nonce)) {
    st = kUnitBusy;  // its process still decides it
  } else if (!registry_.files(u.slot, u.nonce, &paths) ||
             !finish_in_files(u.slot, u.nonce, paths, commit)) {
    st = kIoError;  // the unit stays in doubt; the resolution may be repeated
  } else {
    kill_point("after-resolution-files");
    // The registry changes only after the files are finished. If the process stops in between, the
    // prepared row is still there and the resolution can be repeated. A kept commit record gets an
    // empty path list, as no file work remains.
    bool ok = commit && keep ? registry_.write_decided(id, u.slot, u.nonce, {}, true)
                             : registry_.drop_prepared(u.slot, u.nonce);
    if (ok && !commit) ok = registry_.forget_decision(id);
    if (!ok || !registry_.forget(u.slot, u.nonce)) st = kIoError;
  }
  registry_.unlock_backout();
  return st;
}

// Returns 1 when a prepared unit of another owner holds the record or key behind this lock offset,
// 0 when none does, and -1 when the store cannot be read. The offset is a lock position computed
// from a key, not a place in the data.
int Handler::held_by_prepared(File& f, uint64_t offset) {
  const FileMeta& m = f.store->meta();
  if (!m.recoverable || !registry_.usable() || registry_.any_prepared() == 0) return 0;
  std::vector<std::pair<int, int64_t>> others;
  if (!f.store->other_units(registry_.slot(), unit_nonce_, &others)) return -1;
  for (const auto& [slot, nonce] : others) {
    // A registry that cannot say is taken as prepared: the record is then answered as locked
    // (and waited for) rather than given away.
    if (registry_.prepared_unit(slot, nonce) == 0) continue;
    std::vector<std::pair<int, Row>> images;
    if (!f.store->undo_images(slot, nonce, &images)) return -1;
    for (const auto& [op, row] : images) {
      // The before-images stand in for the locks of a process that may be gone: each image's keys
      // are turned back into lock offsets and compared.
      if (prime_lock(f, row_key(f, row, 0)) == offset) return 1;
      // Key 0 is the prime key, tested above, so alternates start at 1; those that allow
      // duplicates are passed over.
      for (int k = 1; k < m.key_count; ++k) {
        if (!m.keys[k].duplicates &&
            lock_offset(static_cast<uint8_t>(k), row.key[k].data(), row.key[k].size()) == offset) {
          return 1;
        }
      }
    }
  }
  return 0;
}

}  // namespace qrv::rfh
