// The local command: the task takes the process file entry over, the file is opened on first
// use under the definition lock, the command is checked for the file and the task's state,
// its arguments go into the file request block, and the organisation module is called.
#include <cstring>

#include "global/records/tmp_records.h"
#include "platform/loader/loader.h"
#include "resource/qrvefctl/front_end.h"
#include "task/records/dispatcher.h"
#include "task/records/task_services.h"

namespace qrv::fc {

namespace {

// Runs one command as a fixed sequence in which a step that returns false ends it, either with a
// response set or because the work is already finished, as for end browse and unlock. The steps
// talk through the shared request block, which also goes to the open/close module and the
// organisation module. What must last between commands hangs on the process file entry: the record
// buffer, the lock count and a chain of request blocks holding update and browse state. The
// constructor copies the definition, entry and control block pointers, so the request block must
// be filled before a Local is built.
class Local {
 public:
  Local(Command& c, void** list)
      : c_(c), list_(list), fe_(front_end()), f_(fe_.frb), view_(view_of(c.v)),
        d_(f_.definition), e_(f_.entry), cb_(f_.fhcb) {}

  void run() {
    // The flag lives in the process-wide storage, so one left by a command that ended early must
    // not reach this one.
    fe_.release_after = 0;
    if (!required_arguments()) return;
    const uint32_t task = task_number();
    // The buffer, chain and counts left in the entry belong to another task, so they are dropped
    // without being followed or freed. The new owner is stored only in complete(), so a command
    // that ends before that leaves the takeover to be repeated.
    if (e_->owning_task != task) {
      e_->record_buffer = nullptr;
      e_->request_chain = nullptr;
      e_->lock_count = 0;
      e_->modified = 0;
      std::memset(e_->last_positioner, 0xFF, 4);
      lock(d_);
      const bool ok = state_check(d_);
      unlock_definition(c_.anchor, d_);
      if (!ok) return;
    }
    // An internal close never opens the file first.
    const bool first_use = cb_->open_mode == rfh::kModeNotOpen ||
                           (d_->kind == kFilePath && d_->key_number == 0);
    // A path with key number 0 counts as first use even when its control block is already open.
    if (fn() != kInternalClose && first_use && !open_on_first_use()) return;
    // Must come before check(), which reads the data area, the record identification and the
    // pointer variable.
    capture();
    if (!check()) return;
    complete();
  }

 private:
  Command& c_;
  void** list_;
  FrontEnd& fe_;
  FileRequestBlock& f_;
  View view_;
  FileDefinition* d_;
  ProcessFileEntry* e_;
  rfh::ControlBlock* cb_;

  uint16_t fn() const { return function_of(f_); }
  bool opt(int i) const { return f_.options[i] != 0; }
  bool has(int n) const { return list_[n] != nullptr; }
  template <typename T = uint8_t>
  T* arg(int n) const { return static_cast<T*>(list_[n]); }
  // Lengths are read as signed, so 0xFFFF arrives as -1 and can be refused as negative.
  int16_t sarg(int n) const { return static_cast<int16_t>(be16(arg(n))); }
  uint32_t task_number() const { return c_.block != nullptr ? c_.block->task_number : 0; }
  uint16_t def_kl() const { return d_->key_length.get(); }

  // Arguments a command cannot do without: a system abend, as for the basic commands.
  bool required_arguments() {
    bool need2 = false;
    bool need4 = false;
    switch (fn()) {
      case kRead:
      case kReadNext:
      case kReadPrevious: need2 = need4 = true; break;
      case kWrite:
        need2 = true;
        // A record added to an entry-sequenced file goes to its end, so no record identification
        // is demanded.
        need4 = d_->kind != kFileEntrySequenced;
        break;
      case kRewrite: need2 = true; break;
      case kStartBrowse:
      case kResetBrowse: need4 = true; break;
      default: break;
    }
    if (need2 && c_.missing(2)) return false;
    if (need4 && c_.missing(4)) return false;
    return true;
  }

  // The definition lock. Participant work served while waiting for it re-enters this
  // module, whose request block and the command's response are kept across it.
  void lock(const FileDefinition* d) {
    lock_definition(c_.anchor, d, [this] {
      // Kept by value, because fcpin clears this same request block and fills it for the
      // participant's file; afterwards the command would go on with the wrong definition and
      // entry.
      const FileRequestBlock kept = f_;
      uint8_t response[14];
      vosk_eib* eib = c_.eib;
      std::memcpy(response, eib->eibrcode, 6);
      std::memcpy(response + 6, eib->eibresp, 4);
      std::memcpy(response + 10, eib->eibresp2, 4);
      serve_participants(c_.v);
      f_ = kept;
      std::memcpy(eib->eibrcode, response, 6);
      std::memcpy(eib->eibresp, response + 6, 4);
      std::memcpy(eib->eibresp2, response + 10, 4);
    });
  }

  bool state_check(const FileDefinition* d) {
    if (d->enable_state == kFileEnabled) return true;
    view_.respond(d->enable_state == kFileUnenabled ? kNotOpen : kDisabled);
    return false;
  }

  // Opens the file (or, for a path over an open base, establishes its key number) with the
  // definition locked; the base's definition is locked first and given back first.
  bool open_on_first_use() {
    // Stays null unless the file is a path, and the later steps use that to tell whether a second
    // definition is locked.
    FileDefinition* base = nullptr;
    if (d_->kind == kFilePath) {
      ProcessFileEntry* be = nullptr;
      if (find_file(c_.anchor, d_->base_name, &base, &be) != kTmpDone) {
        view_.illogic_reason("TMERR");
        return false;
      }
      lock(base);
      if (!state_check(base)) {
        unlock_definition(c_.anchor, base);
        return false;
      }
    }
    lock(d_);
    auto give_back = [&] {
      if (base != nullptr) unlock_definition(c_.anchor, base);
      unlock_definition(c_.anchor, d_);
    };
    // Checked again under the lock: run() skips its own check when the task already owns the
    // entry, and otherwise gave the lock back after it.
    if (!state_check(d_)) {
      give_back();
      return false;
    }
    // A definition that is already open keeps that state; the others show as opening while the
    // module runs.
    if (base != nullptr && base->open_state != kFileOpen) base->open_state = kFileOpening;
    if (d_->open_state != kFileOpen) d_->open_state = kFileOpening;
    const bool ok = call_open_close(c_.v, &f_);
    // Base and path share one outcome: success marks both open, and failure marks both closed and
    // unenabled, so later state checks answer not open.
    for (FileDefinition* x : {base, d_}) {
      if (x == nullptr) continue;
      if (ok) {
        x->open_state = kFileOpen;
      } else {
        x->open_state = kFileClosed;
        x->enable_state = kFileUnenabled;
      }
    }
    give_back();
    return ok;
  }

  // The caller's pointer variable: null until a buffer is given.
  void set_pointer(uint8_t* buffer) {
    if (f_.pointer_variable != nullptr) *f_.pointer_variable = buffer;
  }

  void capture() {
    // The locate option has no effect on write and rewrite, where argument 2 is the record itself.
    const bool output = fn() == kWrite || fn() == kRewrite;
    if (has(2)) {
      if (opt(kOptLocate) && !output) {
        f_.pointer_variable = arg<void*>(2);
        f_.data_area = nullptr;
        // Cleared at once, so a command that is refused later does not leave the caller with an
        // old address.
        set_pointer(nullptr);
      } else {
        f_.data_area = arg(2);
      }
    }
    f_.record_id = has(4) ? arg(4) : nullptr;
  }

  // --- Request blocks ----------------------------------------------------------------------

  size_t saved_key_size() const {
    // Keyed files get at least four bytes: a key length of 3 reserves 4, and 12 reserves 12.
    if (d_->kind == kFileEntrySequenced || d_->kind == kFileRelative) return 4;
    return def_kl() > 4 ? def_kl() : 4;
  }

  TaskRequestBlock* find_block(uint8_t kind, uint16_t bid) {
    view_.trace(view_.file_switch(), 0x60, 0x80, 1, d_->key_number, kind);
    for (auto* b = static_cast<TaskRequestBlock*>(e_->request_chain); b != nullptr; b = b->next) {
      // All three must match, so files with different key numbers over one entry keep separate
      // blocks, as do browses with different identifiers.
      if (b->key_number == d_->key_number && b->kind == kind && b->browse_id == bid) {
        view_.trace(view_.file_switch(), 0x60, 0x81, 2, d_->key_number, kind);
        return b;
      }
    }
    return nullptr;
  }

  TaskRequestBlock* make_block(uint8_t kind, uint16_t bid) {
    const size_t size = kRequestBlockFixed + saved_key_size();
    view_.trace(view_.file_switch(), 0x60, 0x82, 1, static_cast<uint32_t>(size), kind);
    TaskServices* s = c_.v->services;
    // Absent task services count as a failed storage request and lead to the same response.
    auto* b = s != nullptr ? static_cast<TaskRequestBlock*>(s->storage_get(
                                 static_cast<uint32_t>(size), kStorageRequest))
                           : nullptr;
    if (b == nullptr) {
      view_.trace(view_.file_switch(), 0x60, 0x84, 9, "NORQD   ");
      view_.illogic_reason("NORQD");
      return nullptr;
    }
    // A new block has to read as idle with no buffers, since start browse refuses a block in
    // another state and the buffer pointers are tested for null.
    std::memset(b, 0, size);
    b->next = static_cast<TaskRequestBlock*>(e_->request_chain);
    e_->request_chain = b;
    b->key_number = d_->key_number;
    b->kind = kind;
    b->browse_id = bid;
    view_.trace(view_.file_switch(), 0x60, 0x83, 2, d_->key_number, kind);
    return b;
  }

  // The read/update block, found or made.
  bool update_block() {
    // One block for each key number serves read, write, rewrite, delete and unlock. This is how a
    // rewrite finds the record that an earlier read for update left held.
    f_.request = find_block(kReadUpdateBlock, 0);
    if (f_.request == nullptr) f_.request = make_block(kReadUpdateBlock, 0);
    return f_.request != nullptr;
  }

  // A browse block: made only for start browse; otherwise the zero block stands in.
  bool browse_block(int bid_arg, bool make) {
    f_.browse_id = has(bid_arg) ? be16(arg(bid_arg)) : 0;
    f_.request = find_block(kBrowseBlock, f_.browse_id);
    if (f_.request == nullptr) {
      if (make) {
        f_.request = make_block(kBrowseBlock, f_.browse_id);
        return f_.request != nullptr;
      }
      // Reset on each use so nothing from an earlier command shows through. Callers then find it
      // idle and answer that no browse was started, without testing for null.
      fe_.zero_block = TaskRequestBlock{};
      f_.request = &fe_.zero_block;
    }
    return true;
  }

  // --- Length and key-length checks --------------------------------------------------------

  void key_length_value() { f_.key_length_value = has(5) ? be16(arg(5)) : def_kl(); }

  bool keyed_key_length() {
    // With a defined key length of 8, a generic key may be 0 to 7 and a full key must be exactly
    // 8. Without argument 5 the defined length is used.
    if (has(5)) {
      const int16_t k = sarg(5);
      if (opt(kOptGeneric)) {
        if (k < 0) return invreq(42);
        if (k >= def_kl()) return invreq(25);
      } else if (k != def_kl()) {
        return invreq(26);
      }
    }
    key_length_value();
    return true;
  }

  uint16_t file_maximum() const {
    // For an entry-sequenced file four bytes are left out, the size of the key organisation() sets
    // for it: a maximum of 84 gives 80. A maximum under 4 is kept as it is, so the subtraction
    // cannot wrap.
    const uint16_t max = rfh::max_length(*cb_);
    return e_->organisation == kFileEntrySequenced && max >= 4 ? static_cast<uint16_t>(max - 4)
                                                               : max;
  }

  // A negative length argument is refused on variable-length files too.
  bool length_check(bool output) {
    const uint32_t mismatch = output ? 14 : 13;
    if (has(3)) {
      const int16_t l = sarg(3);
      if (l < 0) return lengerr(mismatch);
      // A fixed-length file takes its exact length only: with a maximum of 80, both 79 and 81 are
      // refused.
      if (cb_->recording_mode == 0 && static_cast<uint16_t>(l) != file_maximum()) {
        return lengerr(mismatch);
      }
      f_.length_arg = arg(3);
      f_.length_value = static_cast<uint16_t>(l);
      return true;
    }
    // A variable-length file needs the length argument, except when reading by locate, where the
    // record is not moved into an area of the caller's.
    if (cb_->recording_mode != 0 && (output || !opt(kOptLocate))) return lengerr(10);
    f_.length_value = file_maximum();
    f_.length_arg = nullptr;
    return true;
  }

  // Returns false so that a check can set the response and end the command in one statement.
  bool invreq(uint32_t r2) {
    view_.invreq(r2);
    return false;
  }
  bool lengerr(uint32_t r2) {
    view_.lengerr(r2);
    return false;
  }

  // Hands out the buffer left by an earlier locate command. It runs before the remaining checks,
  // so the pointer can be set even when one of them refuses the command.
  void locate_early() {
    if (opt(kOptLocate) && f_.request->locate_buffer != nullptr) {
      set_pointer(f_.request->locate_buffer);
    }
  }

  // --- The checks by function ----------------------------------------------------------

  bool check() {
    // True means the organisation module is still to be called. End browse, unlock and internal
    // close do their work here and return false even when they succeed.
    switch (fn()) {
      case kRead: {
        if (d_->read_refused == 1) return invreq(20);
        if (opt(kOptUpdate) && d_->update_refused == 1) return invreq(20);
        if (!update_block()) return false;
        locate_early();
        // Only one record can be held for each update block, so a second read for update is
        // refused until the first is finished.
        if (opt(kOptUpdate) && f_.request->state == kHeld) return invreq(28);
        if (!state_check(d_)) return false;
        if (!keyed_key_length()) return false;
        return length_check(false);
      }
      case kReadNext:
      case kReadPrevious: {
        const bool next = fn() == kReadNext;
        browse_block(6, false);
        // Covers both a browse that was ended and one never started, since browse_block supplies
        // an idle block for the latter.
        if (f_.request->state == kIdle) return invreq(next ? 34 : 41);
        locate_early();
        if (has(5)) {
          const int16_t k = sarg(5);
          // A generic browse accepts a length up to and including the full key here, unlike
          // keyed_key_length. With a defined length of 8, 8 passes here and is refused there.
          if (f_.request->generic) {
            if (!next) return invreq(24);
            if (k > def_kl()) return invreq(25);
            if (k < 0) return invreq(42);
          } else if (k != def_kl()) {
            return invreq(26);
          }
        }
        key_length_value();
        return length_check(false);
      }
      case kWrite: {
        if (d_->write_refused == 1) return invreq(20);
        if (!update_block()) return false;
        if (f_.request->state == kHeld) return invreq(29);
        if (!state_check(d_)) return false;
        if (has(5) && sarg(5) != def_kl()) return invreq(26);
        key_length_value();
        // Has to precede the key comparison, which uses the length value set here.
        if (!length_check(true)) return false;
        if (d_->kind == kFileKeySequenced || d_->kind == kFilePath) {
          const uint16_t pos = d_->key_position.get();
          // The key position counts from 1, and 0 is treated like 1. Bytes past the record's end
          // compare as blanks: for length 10, position 8 and key length 5, three bytes come from
          // the record and two must be blank.
          const size_t off = pos > 0 ? pos - 1u : 0u;
          for (size_t i = 0; i < def_kl(); ++i) {
            const uint8_t in_record =
                off + i < f_.length_value ? f_.data_area[off + i] : static_cast<uint8_t>(' ');
            if (f_.record_id[i] != in_record) return invreq(23);
          }
        }
        return true;
      }
      case kRewrite:
        if (!update_block()) return false;
        // The enable state is not asked here, so a record already held can still be rewritten
        // after the file is disabled.
        if (f_.request->state != kHeld) return invreq(30);
        if (!length_check(true)) return false;
        fe_.release_after = 1;
        return true;
      case kDelete:
        if (d_->delete_refused == 1) return invreq(20);
        if (e_->organisation == kFileEntrySequenced) return invreq(21);
        if (opt(kOptGeneric) && e_->organisation != kFileKeySequenced) return invreq(22);
        if (!update_block()) return false;
        // A held record is deleted without a record identification; with none held the
        // identification is required and the file's state is checked as for a new request.
        if (f_.request->state == kHeld) {
          if (has(4)) return invreq(32);
        } else {
          if (!has(4)) return invreq(31);
          if (!state_check(d_)) return false;
        }
        if (!keyed_key_length()) return false;
        f_.count_arg = has(3) ? arg(3) : nullptr;
        fe_.release_after = 1;
        return true;
      case kStartBrowse:
        if (d_->browse_refused == 1) return invreq(20);
        // Argument 3 carries the browse identifier for start, reset and end browse, but argument 6
        // does for the reads.
        if (!browse_block(3, true)) return false;
        if (f_.request->state != kIdle) return invreq(33);
        if (!state_check(d_)) return false;
        return keyed_key_length();
      case kResetBrowse:
        browse_block(3, false);
        if (f_.request->state == kIdle) return invreq(35);
        return keyed_key_length();
      case kEndBrowse:
        browse_block(3, false);
        if (f_.request->state == kIdle) return invreq(35);
        view_.trace(view_.file_switch(), 0x60, 0x40, 1, f_.request->record_position,
                    f_.request->state);
        // The idle block stays on the chain, where the next start browse with the same identifier
        // finds it again.
        f_.request->state = kIdle;
        f_.request->equal_start = 0;
        f_.request->generic = 0;
        f_.request->generic_length = 0;
        return false;
      case kUnlock:
        unlock();
        return false;
      case kInternalClose:
        if (cb_->open_mode == rfh::kModeNotOpen) {
          view_.respond(kNotOpenClose);
        } else {
          call_open_close(c_.v, &f_);
        }
        return false;
      default:
        c_.system_abend("FUNC");
        return false;
    }
  }

  void unlock() {
    if (!update_block()) return;
    TaskRequestBlock* b = f_.request;
    if (b->state == kHeld) {
      // The unlock applies to the current record, so the file is first positioned back on the held
      // one, and the unlock is issued only if that read succeeds.
      rfh::set_record_position(cb_, b->record_position);
      fh(view_, rfh::kReadPosition, cb_);
      if (status_first(*cb_, '0')) fh(view_, rfh::kUnlockRecord, cb_);
      b->state = kIdle;
      if (e_->lock_count > 0) --e_->lock_count;
      if (b->held_buffer != nullptr) give_back_held(b);
      return;
    }
    // With no record held, the command releases every lock on the file instead of one.
    if (!state_check(d_)) return;
    release_all_locks(view_, e_);
  }

  // The held record's buffer after its update: the locate buffer again, or given back.
  void give_back_held(TaskRequestBlock* b) {
    const uint32_t resp = view_.resp();
    // After any error but a length error the buffer stays with the block.
    if (resp != 0 && resp != kRespLengerr) return;
    // The buffer becomes the locate buffer if there is none, which saves a later request;
    // otherwise it is freed. Clearing the held pointer afterwards keeps it from being freed twice.
    if (b->locate_buffer == nullptr) {
      b->locate_buffer = b->held_buffer;
    } else if (c_.v->services != nullptr) {
      c_.v->services->storage_free(b->held_buffer);
    }
    b->held_buffer = nullptr;
  }

  // --- Completion -------------------------------------------------------------------------

  void complete() {
    const uint32_t task = task_number();
    // Also true when the same task failed to get a buffer last time, so the request is tried
    // again.
    if (e_->owning_task != task || e_->record_buffer == nullptr) {
      e_->owning_task = task;
      uint8_t* buffer = get_buffer(rfh::max_length(*cb_) + 4u);
      if (buffer == nullptr) {
        view_.trace(view_.file_switch(), 0x60, 0x19, 9, "NOBUF   ");
        return view_.illogic_reason("NOBUF");
      }
      e_->record_buffer = buffer;
      cb_->record_area = buffer;
      view_.trace(view_.file_switch(), 0x60, 0x18, 1,
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)),
                  d_->record_length.get());
    }
    if (view_.resp() == 0) organisation();
    // Runs after the organisation call because give_back_held decides by that call's response.
    if (fe_.release_after != 0) {
      fe_.release_after = 0;
      if (f_.request->held_buffer != nullptr) give_back_held(f_.request);
    }
  }

  uint8_t* get_buffer(uint32_t size) {
    TaskServices* s = c_.v->services;
    if (s == nullptr) return nullptr;
    auto* p = static_cast<uint8_t*>(s->storage_get(size, kStorageBuffer));
    if (p != nullptr) std::memset(p, 0, size);
    return p;
  }

  void organisation() {
    TaskRequestBlock* b = f_.request;
    view_.trace(view_.file_switch(), 0x60, 0xC0, 1, b->record_position,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b->held_buffer)));
    const uint16_t f = fn();
    // The locate buffer is made on the first such read and stays with the request block for later
    // ones.
    if (opt(kOptLocate) && (f == kRead || f == kReadNext || f == kReadPrevious) &&
        b->locate_buffer == nullptr) {
      b->locate_buffer = get_buffer(rfh::max_length(*cb_));
      if (b->locate_buffer == nullptr) {
        view_.trace(view_.file_switch(), 0x60, 0xC2, 9, "NOSET   ");
        return view_.illogic_reason("NOSET");
      }
      set_pointer(b->locate_buffer);
      view_.trace(view_.file_switch(), 0x60, 0xC1, 2,
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b->locate_buffer)), 0);
    }
    const bool keyed_refused =
        opt(kOptRelativeByte) || opt(kOptRelativeRecord) || opt(kOptForm80) || opt(kOptForm40);
    switch (d_->kind) {
      case kFileKeySequenced:
        if (keyed_refused) return view_.illogic_reason("KEYID");
        f_.key_position = d_->key_position.get();
        f_.key_length = def_kl();
        break;
      case kFileEntrySequenced:
        // A null record identification is accepted, so writes and sequential calls without one
        // pass.
        if (f_.record_id != nullptr && !opt(kOptRelativeByte)) return view_.illogic_reason("KEYID");
        f_.key_position = 1;
        f_.key_length = 4;
        break;
      case kFileRelative:
        if (f_.record_id != nullptr && !opt(kOptRelativeRecord)) {
          return view_.illogic_reason("KEYID");
        }
        f_.key_position = 0;
        f_.key_length = 0;
        break;
      case kFilePath: {
        if (keyed_refused) return view_.illogic_reason("KEYID");
        rfh::KeySpec keys[4];
        if (rfh::read_key_definitions(e_->key_definitions, keys, 4) > 0) {
          // The key definition counts from 0 and the request block from 1: offset 9 becomes
          // position 10.
          f_.key_position = static_cast<uint16_t>(keys[0].offset + 1);
          f_.key_length = static_cast<uint16_t>(keys[0].length);
        }
        break;
      }
      default: break;
    }
    uint8_t t[8] = {e_->organisation, e_->last_positioner[0], b->key_number, b->state};
    view_.trace(view_.file_switch(), 0x60, 0xC8, 1, t);
    // Browses and updates share one control block, so the key is selected again before each call.
    rfh::set_key_of_reference(cb_, b->key_number);
    // Chosen by the entry's organisation and not the definition's kind, so a path runs on the
    // module of the file underneath.
    void** slot = e_->organisation == kFileKeySequenced     ? &fe_.ks_entry
                  : e_->organisation == kFileEntrySequenced ? &fe_.es_entry
                  : e_->organisation == kFileRelative       ? &fe_.rr_entry
                                                            : nullptr;
    if (slot == nullptr) return view_.illogic_reason(nullptr);
    if (*slot == nullptr) {
      const char* entry = slot == &fe_.ks_entry   ? "kJxfcKSD"
                          : slot == &fe_.es_entry ? "kJxfcESD"
                                                  : "kJxfcRRD";
      // Bound on first need and then reused; a failed bind leaves the slot null, so the next
      // command tries again.
      if (!loader().bind(entry, slot).ok()) {
        *slot = nullptr;
        return view_.illogic_reason(nullptr);
      }
    }
    c_.rc = reinterpret_cast<int32_t (*)(FileRequestBlock*)>(*slot)(&f_);
    // Records which request last positioned the file: key number, block kind and two bytes of
    // browse identifier.
    e_->last_positioner[0] = b->key_number;
    e_->last_positioner[1] = b->kind;
    std::memcpy(e_->last_positioner + 2, &b->browse_id, 2);
  }
};

}  // namespace

void local_command(Command& c, void** list) { Local(c, list).run(); }

}  // namespace qrv::fc
