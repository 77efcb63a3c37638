// The handler's entry point: dispatch, open, close, information, deletion and creation of
// files, sequential files, and the process's one handler.
#include "platform/rfh/handler.h"
#include "platform/rfh/handler_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/names/names.h"
#include "platform/rfh/lock_file.h"

namespace qrv::rfh {
namespace {

// A length of 0 means that the name ends at a NUL, looked for within names::kMaxName bytes. With a
// length given, the name still ends at the first NUL, and trailing blanks go: "KSDS01  " with
// length 8 becomes "KSDS01". A name of blanks becomes empty, which the callers refuse.
std::string block_name(const char* name, size_t length) {
  if (name == nullptr) return "";
  if (length == 0) length = ::strnlen(name, names::kMaxName);
  std::string s(name, length);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Gives links and different spellings of one file the same key in files_, so that they share one
// File with its locks. A path that cannot be resolved comes back unchanged.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

std::string lock_path(const std::string& path) { return path + "-lock"; }

bool is_sequential(uint8_t organisation) {
  return organisation == kLineSequential || organisation == kRecordSequential;
}

// For a file that is not sequential, dispatch answers kIoError to a read code missing from this
// list; the same holds for is_start.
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
    // The sum is made in 64 bits: offset 4294967295 with length 2 would wrap to 1 in 32 bits and
    // pass. Measuring against the minimum length ensures that even the shortest record holds the
    // whole key; offset 4 with length 2 needs a minimum of 6.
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
  // One mutex covers the whole operation, including its disk work, so the private methods can use
  // openers_, files_ and the unit's state without locking again. They must not call back into
  // call, status or create, which take the same mutex.
  std::lock_guard<std::mutex> guard(mutex_);
  const char* st;
  switch (op) {
    case kPhaseOne: st = phase_one(); break;
    // Once a unit is prepared, commit and rollback settle that unit by its identifier instead of
    // going the plain way.
    case kCommit: st = prepared_id_.empty() ? commit() : unit_commit(prepared_id_, false); break;
    case kRollback: st = prepared_id_.empty() ? rollback() : unit_rollback(); break;
    default:
      // The three unit operations above work without a block, so null is refused just here.
      // Without a block their status is not passed back, and the result is still 0.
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

// Routes a file operation by the block's handle. Open, information and delete need a block that is
// not open, everything else one that is. Close comes before the sequential branch because it
// serves both kinds of file.
const char* Handler::dispatch(uint16_t op, ControlBlock* cb) {
  // Handle 0 marks a block that is not open and is never given out. A handle left over from a
  // closed opener is not found and counts as not open too.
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
    // What each mode permits: output only adds records, input only reads and positions, and
    // input-output does both and is the one mode for rewrite and delete.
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
  // The path alone does not identify the file, since another may have taken its place; device and
  // inode must match before the cached File is used again.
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
  // Needs the descriptor just obtained, because the shared sync counters live in the lock file. A
  // process that cannot write the file has no commits to sync.
  if (writable) f->store->share_syncs(f->lock_fd);
  // Entered last, so a store that failed to open is not cached and the next attempt starts anew.
  files_[path] = f;
  *out = f;
  return kOk;
}

// Forgets a file once nothing in this process needs it. A file closed in the middle of a unit
// stays, since its store and locks are still needed until the unit ends.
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
  // Opening for output creates the file, so it must not go through the lookup below, which
  // requires an existing one.
  if (op == kOpenOutput) return create_from_block(cb, name);
  std::string path;
  if (names::locate(name, &path) != names::kFound) return kNotFound;
  // The low byte of an open operation's code is the open mode; both sets of constants have to keep
  // that relation.
  uint8_t mode = static_cast<uint8_t>(op & 0xFF);
  // Update access is checked for reading and writing now, so a denial is answered by the open and
  // not by a later write.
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
    // A relative file's record length must agree with the block's; for the other organisations the
    // file's own lengths are passed back below.
    if (m.organisation == kRelative && max_length(*cb) != m.max_length) return kConflict;
    // Without a lock file there are no record locks against other processes, so update is refused.
    if (mode == kModeInputOutput && f->lock_fd < 0) return kIoError;
    if (m.recoverable) {
      // Back out what dead owners left; for update only with a usable registry.
      if (!registry_ready() && mode == kModeInputOutput) return kIoError;
      // An input open goes on when the registry is not usable; the recovery is then left out.
      if (registry_.usable() && !recover_dead(*f)) return kIoError;
    }
    set_max_length(cb, m.max_length);
    set_min_length(cb, m.min_length);
    cb->recording_mode = m.recording_mode;
    o.file = f;
    // Counted after the last refusal: a failed open must not leave a count behind, as the file
    // could then be neither pruned nor deleted.
    ++f->openers;
  }
  o.id = ++next_id_;
  // Skips 0 when the counter wraps, because that handle means "not open".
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
    // For a sequential file the decision about an existing one is left to open_output, which gets
    // the block's `exclusive` flag; the other organisations refuse it below.
    const char* s = SequentialFile::open_output(path, cb->organisation, max_length(*cb),
                                                cb->exclusive != 0, &o.sequential);
    if (!same(s, kOk)) return s;
  } else {
    std::string found;
    // Anything but a clear "missing" counts as existing, including a name that is found but is not
    // a regular file.
    if (names::locate(name, &found) != names::kMissing) return kExists;
    FileMeta m;
    m.organisation = cb->organisation;
    m.recording_mode = cb->recording_mode;
    m.max_length = max_length(*cb);
    m.min_length = min_length(*cb);
    // A relative file with no minimum given gets records of one fixed length.
    if (m.organisation == kRelative && m.min_length == 0) m.min_length = m.max_length;
    // A file made by an open for output is not recoverable; that attribute can be chosen through
    // create.
    m.recoverable = false;
    if (m.organisation == kIndexed) {
      if (cb->key_definitions == nullptr) return kLength;
      m.key_count = read_key_definitions(cb->key_definitions, m.keys, 1 + kMaxAlternateKeys);
      // Also catches the -1 that read_key_definitions returns for a malformed block.
      if (m.key_count < 1) return kLength;
    }
    std::string why;
    const char* s = check_attributes(m, &why);
    if (!same(s, kOk)) return s;
    s = Store::create(path, m, &why);
    if (!same(s, kOk)) return s;
    lock_file_descriptor(lock_path(path), true);
    std::shared_ptr<File> f;
    // The path can be resolved only now that the file exists; before that, realpath would fail and
    // the unresolved spelling would become the key in files_.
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
  // A file already in files_ is described from its open store; otherwise a temporary store is
  // opened, which closes when the method returns. `temp` must therefore outlive the uses of `meta`
  // below.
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
  cb->recoverable = m.recoverable ? 1 : 0;
  // The key block is optional. For a file that is not indexed it is left as the caller had it, so
  // the caller must look at the organisation first.
  if (cb->key_definitions != nullptr && m.organisation == kIndexed) {
    write_key_definitions(cb->key_definitions, m.keys, m.key_count);
  }
  return kOk;
}

const char* Handler::delete_file(ControlBlock* cb) {
  std::string name = block_name(cb->file_name, name_length(*cb));
  std::string path;
  if (name.empty() || names::locate(name, &path) != names::kFound) return kNotFound;
  // The organisation in the caller's block decides the way. A sequential file is unlinked under
  // the name as located; for the others the path is resolved first, so a link's target is removed,
  // not the link.
  if (!is_sequential(cb->organisation)) {
    path = canonical(path);
    auto it = files_.find(path);
    if (it != files_.end()) {
      // An opener, an unfinished unit or a held lock in this process keeps the file from being
      // deleted.
      if (it->second->openers > 0 || it->second->in_unit || !it->second->locks.empty()) {
        return kAlreadyOpen;
      }
      files_.erase(it);
    } else {
      // Opening it as a store first keeps a file that is no record file from being removed. The
      // block ends before the unlink, so this store is closed by then.
      Store check;
      const char* s = check.open(path, ::access(path.c_str(), W_OK) != 0);
      if (!same(s, kOk)) return s;
    }
  }
  if (::unlink(path.c_str()) != 0) return errno == EACCES || errno == EPERM ? kPermission : kIoError;
  if (!is_sequential(cb->organisation)) {
    // SQLite's WAL and shared-memory files and the lock file go too: a WAL left behind could be
    // taken up by a new file of the same name. Errors are ignored, as these files need not exist.
    for (const char* side : {"-wal", "-shm", "-lock"}) ::unlink((path + side).c_str());
  }
  return kOk;
}

const char* Handler::close(Opener& o, ControlBlock* cb) {
  if (o.file) {
    release_opener(*o.file, o.id);
    --o.file->openers;
  }
  // Copied before the erase, which destroys the opener that `o` refers to; `o` must not be used
  // after it. prune comes last because it needs the lowered opener count.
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
    // A truncated record still delivers data, so its length is set as well. With other outcomes,
    // such as an error, the caller's length stays as it was.
    if (same(s, kOk) || same(s, kTruncated)) set_current_length(cb, n);
    return s;
  }
  if (op == kWrite) {
    if (!f.writing()) return kWriteRefused;
    if (cb->record_area == nullptr) return kLength;
    return f.write(cb->record_area, current_length(*cb));
  }
  // Sequential files know read-next and write alone. Other reads and starts are refused as reads,
  // and the rest, such as rewrite, delete or unlock, as writes.
  if (is_read(op) || is_start(op)) return kReadRefused;
  return kWriteRefused;
}

// --- Creation -----------------------------------------------------------------------------

int32_t Handler::create(Attributes* a) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Sets status and message together and yields the return code 1. snprintf cuts a long reason to
  // the size of the message field and terminates it.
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
  // lstat looks at the name itself, so a link whose target is gone also counts as existing.
  if (where == names::kFound || where == names::kNotRegular || ::lstat(path.c_str(), &st) == 0) {
    return refuse(kExists, "the file exists: " + (where == names::kFound ? found : path));
  }
  FileMeta m;
  m.organisation = a->organisation;
  m.min_length = a->min_length;
  m.max_length = a->max_length;
  // 0 stands for records of one length, 1 for varying lengths.
  m.recording_mode = a->min_length == a->max_length ? 0 : 1;
  m.recoverable = a->recoverable;
  if (a->organisation == kIndexed) {
    // Checked before the copy below, because m.keys has room for the prime key and 3 alternates.
    // Alternate k lands in slot k + 1: two alternates give a key_count of 3.
    if (a->alternate_count < 0 || a->alternate_count > kMaxAlternateKeys) {
      return refuse(kLength, "an indexed file has at most 3 alternate keys");
    }
    m.key_count = 1 + a->alternate_count;
    m.keys[0] = a->prime;
    m.keys[0].duplicates = false;
    for (int k = 0; k < a->alternate_count; ++k) m.keys[k + 1] = a->alternate[k];
  }
  std::string why;
  // All attributes are checked before anything is made on disk, so a refusal here leaves no file
  // behind.
  const char* s = check_attributes(m, &why);
  if (!same(s, kOk)) return refuse(s, why);
  if (is_sequential(m.organisation)) {
    // O_EXCL makes the check and the creation one step: a file that appeared since the lstat above
    // gives EEXIST and is not touched. The mode is set again by fchmod because the umask may have
    // cut it.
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

// Null until the first use, and again in a forked child until its own first use.
std::atomic<Handler*> g_handler{nullptr};
std::vector<Handler*>* g_abandoned = nullptr;  // keeps a forked child's inheritance reachable

// Runs in the child after a fork. The inherited handler is set aside and not destroyed, because
// SQLite connections must not be used or closed across a fork. With g_handler null, the child's
// next call to handler() builds a new one.
void in_child() {
  Handler* h = g_handler.exchange(nullptr);
  if (h != nullptr) {
    h->abandon();
    if (g_abandoned == nullptr) g_abandoned = new std::vector<Handler*>;
    g_abandoned->push_back(h);
  }
  abandon_lock_files();
}

// Reads g_handler directly: going through handler() would create one at exit in a process that has
// none.
void at_process_exit() {
  Handler* h = g_handler.load();
  if (h != nullptr) h->at_exit();
}

}  // namespace

Handler& handler() {
  Handler* h = g_handler.load();
  if (h != nullptr) return *h;
  static std::once_flag once;
  // The hooks are registered once. A forked child inherits them along with the used flag, so its
  // new handler does not register them again.
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, in_child);
    std::atexit(at_process_exit);
  });
  auto* fresh = new Handler;
  Handler* expected = nullptr;
  // Two threads may both get here; the exchange lets one handler win. The loser deletes its own,
  // which no one else has seen, and returns the winner's, which the failed exchange put in
  // `expected`.
  if (!g_handler.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

}  // namespace qrv::rfh

