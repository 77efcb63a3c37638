/*
 * Carries out one file command by turning it into handler operations on a shared control block and
 * mapping their statuses to a response in the EIB. serve builds an Op for the command, and run
 * sends it to the keyed, entry-sequenced or relative routines. A record held for update and a
 * browse both outlive the command in the task request block, which keeps position, key and state;
 * later commands use these to find their place again. Entry-sequenced records carry a 4-byte
 * address in front of the data, which is added on the way in and stripped on the way out.
 */
#include "resource/filectl/organisation.h"

#include <algorithm>
#include <cstring>

namespace qrv::fc {

namespace {

// 999,999,999 in decimal; start_relative puts it in place of X'FFFFFFFF'.
constexpr uint32_t kLastNumber = rfh::kMaxRelativeNumber;  // X'3B9AC9FF'
// X'FFFFFFFF' stays free because read_last and lock_last use it as a key above the addresses in
// the file.
constexpr uint32_t kHighestAddress = 0xFFFFFFFEu;
constexpr int kAppendAttempts = 10;

class Op {
 public:
  Op(const View& view, FileRequestBlock* f, Organisation org)
      : v_(view), f_(f), d_(f->definition), e_(f->entry), b_(f->request), cb_(f->fhcb),
        es_(org == Organisation::EntrySequenced), rr_(org == Organisation::Relative) {
    const bool path = d_->kind == kFilePath;
    if (es_ && !path) {
      key_off_ = 0;
      key_len_ = 4;
    } else {
      uint16_t pos = d_->key_position.get();
      // Positions count from 1 and a path's position ignores the address in front: position 11
      // gives offset 10, or 14 on an entry-sequenced path.
      key_off_ = (pos > 0 ? pos - 1 : 0) + (es_ && path ? 4 : 0);
      key_len_ = d_->key_length.get();
    }
    def_kl_ = es_ && !path ? 4 : d_->key_length.get();
    // The key is the 4-byte address here, whatever length the caller passed.
    if (es_ && !path) f_->key_length_value = 4;
  }

  void run() {
    cb_->flags25 |= rfh::kFlags25Call;
    const uint16_t fn = function_of(*f_);
    if (rr_) return relative(fn);
    switch (fn) {
      case kRead:
        // Modes run from 0 to 3: equal, greater or equal, generic, and generic with greater or
        // equal.
        if (f_->key_mode > 3) return v_.illogic_reason("SBFUN");
        return read();
      case kReadNext: return read_next();
      case kReadPrevious: return read_previous();
      case kStartBrowse:
      case kResetBrowse:
        if (f_->key_mode > 3) return v_.illogic_reason("SBFUN");
        return start_browse(fn == kStartBrowse);
      case kWrite: return es_ ? append() : write();
      case kRewrite:
        // Reading the held record back comes first because the area may hold another record by now
        // and the rewrite compares keys against it.
        if (!reposition_held()) return;
        return es_ ? rewrite_entry() : rewrite();
      case kDelete:
        if (es_) return v_.invreq(0);
        return remove();
      default: return v_.illogic_reason("EIBFN");
    }
  }

 private:
  const View& v_;
  FileRequestBlock* f_;
  FileDefinition* d_;
  ProcessFileEntry* e_;
  TaskRequestBlock* b_;
  rfh::ControlBlock* cb_;
  bool es_;
  bool rr_;
  size_t key_off_ = 0;
  size_t key_len_ = 0;
  uint16_t def_kl_ = 0;

  uint8_t* rec() const { return cb_->record_area; }
  uint8_t* key_field() const { return cb_->record_area + key_off_; }
  // A handler operation; a sequential read is traced first with the key field.
  void fh(uint16_t op) const {
    if (op == rfh::kReadNext || op == rfh::kReadPrevious || op == rfh::kReadNextLock) {
      trace_key(0x18);
    }
    fc::fh(v_, op, cb_);
  }
  // The first 8 bytes of the key field, blank padded (relative: the record number).
  void trace_key(uint8_t point) const {
    uint8_t k[8];
    std::memset(k, ' ', 8);
    if (rr_) {
      set_be32(k, rfh::relative_number(*cb_));
    } else {
      std::memcpy(k, key_field(), std::min<size_t>(key_len_, 8));
    }
    v_.trace(v_.file_switch(), trace_type(), point, 2, k);
  }
  // Before a reposition or a restart: the block's position, state, generic flag and the key
  // length value.
  void trace_block(uint8_t point) const {
    uint8_t b[4] = {b_->state, b_->generic};
    set_be16(b + 2, f_->key_length_value);
    v_.trace(v_.file_switch(), trace_type(), point, 1, b_->record_position, be32(b));
  }
  bool opt(int i) const { return f_->options[i] != 0; }
  bool locate() const { return opt(kOptLocate); }
  uint8_t* rid() const { return f_->record_id; }

  // The two bits change together: waiting for a lock goes with the call bit off, and lock_bits_off
  // restores what run set up.
  void lock_bits_on() const {
    cb_->flags25 &= static_cast<uint8_t>(~rfh::kFlags25Call);
    cb_->flags24 |= rfh::kFlags24LockWait;
  }
  void lock_bits_off() const {
    cb_->flags25 |= rfh::kFlags25Call;
    cb_->flags24 &= static_cast<uint8_t>(~rfh::kFlags24LockWait);
  }
  void count_down() const {
    if (e_->lock_count > 0) --e_->lock_count;
  }

  // The read mapping. True for success (DUPKEY included).
  bool map_read(bool dupkey) const {
    if (status_first(*cb_, '0')) {
      // DUPKEY is set while the result is still true: the record was read and is returned along
      // with the response.
      if (dupkey && status_is(*cb_, rfh::kDuplicateFollows)) v_.respond(kDupKey);
      return true;
    }
    if (status_first(*cb_, '1')) {
      v_.respond(kEndFile);
      return false;
    }
    if (status_is(*cb_, rfh::kLocked)) {
      // A locked record counts as read; the first digit is changed so that later tests for a
      // leading 0 accept it.
      cb_->status[0] = '0';
      return true;
    }
    v_.respond(kIoErr);
    return false;
  }

  // The start mapping.
  bool map_start() const {
    if (status_first(*cb_, '0')) return true;
    if (status_first(*cb_, '1') || status_is(*cb_, rfh::kNoRecord)) {
      v_.respond(kNotFnd);
    } else {
      v_.respond(kIoErr);
    }
    return false;
  }

  // Positioning start with key length `l`.
  bool start(uint16_t l) const {
    // A length beyond the key is cut to it; with 0 nothing is copied and the start uses the key
    // field as the calling method left it.
    const size_t n = std::min<size_t>(l, key_len_);
    if (n >= 1) std::memcpy(key_field(), rid(), n);
    uint8_t t[8];
    set_be16(t, rfh::key_of_reference(*cb_));
    set_be16(t + 2, l);
    set_be16(t + 4, d_->key_position.get());
    set_be16(t + 6, d_->key_length.get());
    v_.trace(v_.file_switch(), trace_type(), 0x10, 1, t);
    trace_key(0x11);
    // A value of all X'FF' asks for the end of the file, so it starts at the last key not above
    // it; other values start at the first key not below.
    fh(n >= 1 && all_ff(key_field(), n) ? rfh::kStartNotGreater : rfh::kStartNotLess);
    return map_start();
  }

  uint8_t trace_type() const { return rr_ ? 0x65 : es_ ? 0x64 : 0x63; }

  // --- Returning a record and moving one in ------------------------------------------------

  void return_record() const {
    uint16_t len = rfh::current_length(*cb_);
    const uint8_t* src = rec();
    if (es_) {
      len = len >= 4 ? static_cast<uint16_t>(len - 4) : 0;
      src += 4;
    }
    v_.trace(v_.file_switch(), trace_type(), 0x1C, 1, len, f_->length_value);
    uint16_t given = len;
    if (locate()) {
      uint8_t* buf = b_->locate_buffer;
      if (buf == nullptr) return v_.illogic_reason("NOSET");
      const size_t cap = rfh::max_length(*cb_);
      // The buffer must have room for the longest record, since it is cleared to that size before
      // the copy.
      std::memset(buf, 0, cap);
      std::memcpy(buf, src, std::min<size_t>(len, cap));
      if (f_->pointer_variable != nullptr) *f_->pointer_variable = buf;
    } else {
      // With 80 bytes stored and room for 50, LENGERR 11 is set and the first 50 are still moved.
      if (f_->length_value < len) {
        v_.lengerr(11);
        given = f_->length_value;
      }
      if (f_->data_area != nullptr) std::memcpy(f_->data_area, src, given);
    }
    f_->length_value = given;
    if (f_->length_arg != nullptr) set_be16(f_->length_arg, given);
    if (es_ && opt(kOptRelativeByte) && rid() != nullptr) std::memcpy(rid(), rec(), 4);
  }

  // The caller's record byte i as the move below places it (blank past the length given).
  uint8_t caller_byte(size_t i) const {
    if (f_->data_area == nullptr || i >= f_->length_value) return ' ';
    return f_->data_area[i];
  }
  // Comparing through caller_byte treats a short record as padded with blanks, the way move_in
  // will store it.
  bool caller_key_equals(size_t offset, size_t length, const uint8_t* stored) const {
    for (size_t i = 0; i < length; ++i) {
      if (caller_byte(offset + i) != stored[i]) return false;
    }
    return true;
  }

  // Builds the new record in the record area and sets its length; the limits compared with the
  // caller's length leave out the 4 address bytes. In a variable-length file with limits 20 to 80,
  // a length of 10 is padded to 20, 100 is cut to 80 with LENGERR 12, and 50 goes through as it
  // is.
  void move_in() const {
    uint16_t max = rfh::max_length(*cb_);
    uint16_t min = rfh::min_length(*cb_);
    uint8_t* dst = rec();
    uint16_t head = 0;
    if (es_) {
      max = max >= 4 ? static_cast<uint16_t>(max - 4) : 0;
      min = min >= 4 ? static_cast<uint16_t>(min - 4) : 0;
      dst += 4;
      head = 4;
    }
    const uint16_t lv = f_->length_value;
    auto copy = [&](uint16_t n, uint16_t total) {
      if (f_->data_area != nullptr) {
        std::memcpy(dst, f_->data_area, n);
      } else {
        std::memset(dst, ' ', n);
      }
      std::memset(dst + n, ' ', total - n);
    };
    uint16_t len;
    // Recording mode 0 stores the maximum length in every case: shorter data is padded with
    // blanks, longer data is cut without LENGERR.
    if (cb_->recording_mode == 0) {
      len = max;
      copy(std::min(lv, max), max);
    } else if (lv < min) {
      len = min;
      copy(lv, min);
      f_->length_value = min;
    } else if (lv > max) {
      len = max;
      copy(max, max);
      v_.lengerr(12);
      f_->length_value = max;
    } else {
      len = lv;
      copy(lv, lv);
    }
    // The handler's length includes the address, so 80 data bytes become 84 in an entry-sequenced
    // file.
    rfh::set_current_length(cb_, static_cast<uint16_t>(len + head));
  }

  // --- Reads ------------------------------------------------------------------------------

  void read() {
    switch (f_->key_mode) {
      case 0:
        std::memcpy(key_field(), rid(), def_kl_);
        fh(rfh::kReadRandom);
        if (status_is(*cb_, rfh::kNoRecord)) return v_.respond(kNotFnd);
        if (!map_read(true)) return;
        break;
      case 1:
        if (!start(def_kl_)) return;
        fh(rfh::kReadNext);
        if (!map_read(true)) return;
        break;
      default: {
        // Zeros behind a partial key make the start land on the first record with that prefix
        // instead of somewhere among them.
        if (!es_) std::memset(key_field(), 0, key_len_);
        if (!start(f_->key_length_value)) return;
        fh(rfh::kReadNext);
        if (!map_read(true)) return;
        const uint16_t l = f_->key_length_value;
        // The start may land past the prefix: for AB it can find AC01 when no AB key exists. Mode
        // 2 then answers NOTFND, while mode 3 accepts the record and length 0 matches everything.
        if (f_->key_mode == 2 && l != 0 && std::memcmp(key_field(), rid(), l) != 0) {
          return v_.respond(kNotFnd);
        }
        break;
      }
    }
    if (opt(kOptUpdate)) {
      read_for_update(false);
    } else {
      return_record();
    }
  }

  // Locks the record just read: the locking read runs in wait mode by the prime key (the
  // record in the area names it, so a duplicate alternate key cannot lock another one) and
  // its status decides.
  bool read_for_update(bool for_delete) {
    // A second update read of a record that is already held through this entry is refused with
    // INVREQ 28 before the waiting lock read is issued.
    const uint32_t pos = rfh::record_position(*cb_);
    bool held = false;
    for (auto* x = static_cast<TaskRequestBlock*>(e_->request_chain); x != nullptr && !held;
         x = x->next) {
      held = x->state == kHeld && x->record_position == pos;
    }
    v_.trace(v_.file_switch(), trace_type(), 0x20, 1, 0x55440000u | (held ? 1u : 0u), pos);
    if (held) {
      v_.invreq(28);
      return false;
    }
    const uint16_t kor = rfh::key_of_reference(*cb_);
    rfh::set_key_of_reference(cb_, 0);
    lock_bits_on();
    fh(rfh::kReadRandomLockKeep);
    lock_bits_off();
    rfh::set_key_of_reference(cb_, kor);
    if (!status_first(*cb_, '0')) {
      v_.respond(status_is(*cb_, rfh::kNoRecord) ? kNotFnd : kIoErr);
      return false;
    }
    hold(for_delete);
    // Kept for rewrite_entry, which compares the path key of the new data with it.
    std::memcpy(b_->key, key_field(), def_kl_);
    return true;
  }

  // The record just locked is held by the block.
  void hold(bool for_delete) {
    if (for_delete) {
      v_.clear();
    } else {
      if (rr_) {
        return_relative();
      } else {
        return_record();
      }
      if (locate() && b_->locate_buffer != nullptr) {
        // The buffer moves to the held record, so a later locate read cannot overwrite what the
        // caller is still updating.
        b_->held_buffer = b_->locate_buffer;
        b_->locate_buffer = nullptr;
      }
    }
    b_->state = kHeld;
    b_->record_position = rfh::record_position(*cb_);
    // Paired with count_down, which rewrite and delete call when they give the record up.
    ++e_->lock_count;
  }

  // --- Write, rewrite, delete -------------------------------------------------------------

  void write() {
    v_.trace(v_.file_switch(), trace_type(), 0x40, 1, f_->length_value,
             rfh::record_position(*cb_));
    move_in();
    fh(rfh::kWrite);
    // kDuplicateFollows counts as written, while kDuplicateKey means that nothing was stored and
    // becomes DUPREC.
    if (status_ok(*cb_) || status_is(*cb_, rfh::kDuplicateFollows)) {
      e_->modified = 1;
    } else if (status_is(*cb_, rfh::kDuplicateKey)) {
      v_.respond(kDupRec);
    } else {
      v_.respond(kIoErr);
    }
  }

  // Finds the held record again by the position saved in the block, since other requests can move
  // the shared control block between two commands. It overwrites the record area, so new data may
  // be moved in only afterwards.
  bool reposition_held() {
    trace_block(0x30);
    rfh::set_record_position(cb_, b_->record_position);
    fh(rfh::kReadPosition);
    if (!status_first(*cb_, '0')) {
      v_.respond(kIoErr);
      return false;
    }
    return true;
  }

  void rewrite() {
    // Two keys are compared because the file may be open through a path: the definition's key and
    // the one described in the request block. Both positions go from 1-based to 0-based.
    const size_t def_off = d_->key_position.get() > 0 ? d_->key_position.get() - 1 : 0;
    const size_t prime_off = f_->key_position > 0 ? f_->key_position - 1 : 0;
    if (!caller_key_equals(def_off, key_len_, key_field()) ||
        !caller_key_equals(prime_off, f_->key_length, rec() + prime_off)) {
      // The comparison must precede move_in, which overwrites the stored keys; after INVREQ 23 the
      // record is still held.
      return v_.invreq(23);
    }
    v_.trace(v_.file_switch(), trace_type(), 0x48, 1, f_->length_value,
             rfh::record_position(*cb_));
    move_in();
    fh(rfh::kRewrite);
    if (!status_ok(*cb_)) return v_.respond(kIoErr);
    fh(rfh::kUnlockRecord);
    b_->state = kIdle;
    e_->modified = 1;
    count_down();
  }

  // Works on the record the control block stands on, so callers position first: by reposition_held
  // for a held record, or by the locking read of read_for_update or lock_relative.
  void delete_current() {
    v_.trace(v_.file_switch(), trace_type(), 0x4C, 1, f_->length_value,
             rfh::record_position(*cb_));
    fh(rfh::kDelete);
    if (!status_ok(*cb_)) v_.respond(kIoErr);
    b_->state = kIdle;
    e_->modified = 1;
    count_down();
  }

  void remove() {
    if (rid() == nullptr) {
      if (!reposition_held()) return;
      return delete_current();
    }
    if (opt(kOptGeneric)) return generic_delete();
    std::memcpy(key_field(), rid(), def_kl_);
    fh(rfh::kReadRandom);
    if (status_is(*cb_, rfh::kNoRecord)) return v_.respond(kNotFnd);
    if (!map_read(false)) return;
    if (read_for_update(true)) delete_current();
  }

  // Deletes every record whose key begins with the identifier's first key-length-value
  // bytes (all records for 0). Only deletes answered "00" are counted; another status ends
  // the loop with IOERR.
  void generic_delete() {
    uint16_t count = 0;
    const uint16_t l = f_->key_length_value;
    lock_bits_on();
    std::memset(key_field(), 0, key_len_);
    if (start(l)) {
      for (;;) {
        fh(rfh::kReadNextLock);
        if (!map_read(false)) {
          // Running off the end is the normal finish, so ENDFILE is taken back.
          if (v_.resp() == kEndFile.resp) v_.clear();
          break;
        }
        if (l != 0 && std::memcmp(key_field(), rid(), l) != 0) {
          // This record lies beyond the prefix but the read has locked it, so it is released.
          fh(rfh::kUnlockRecord);
          break;
        }
        fh(rfh::kDelete);
        if (!status_ok(*cb_)) {
          v_.respond(kIoErr);
          break;
        }
        ++count;
        e_->modified = 1;
      }
    }
    lock_bits_off();
    // A run that deleted nothing answers NOTFND, and the count goes back to the caller even after
    // an error.
    if (v_.resp() == 0 && count == 0) v_.respond(kNotFnd);
    if (f_->count_arg != nullptr) set_be16(f_->count_arg, count);
  }

  // --- Entry-sequenced write and rewrite --------------------------------------------------

  // Appends at the next address: the last record's address plus its length. The last record
  // is locked while the new one is written, so appenders of several processes take turns: an
  // appender that got the lock of a record that is no longer the last moves on to the new
  // last one, and a write that finds its address taken (or being written) starts again.
  void append() {
    const uint16_t kor = rfh::key_of_reference(*cb_);
    // The lock and the write go by address, so a path's own key is set aside until the end.
    rfh::set_key_of_reference(cb_, 0);
    bool done = false;
    for (int attempt = 0; attempt < kAppendAttempts && !done && v_.resp() != kIoErr.resp;
         ++attempt) {
      uint32_t last = 0;
      uint32_t next = 1;
      const int found = lock_last(&last, &next);
      if (found < 0) break;
      const bool empty = found == 0;
      if (found == 2) continue;
      v_.trace(v_.file_switch(), trace_type(), 0x40, 1, f_->length_value, next);
      const uint16_t lv = f_->length_value;
      move_in();
      set_be32(rec(), next);
      // The write waits while another process writes the same address, then finds it taken.
      lock_bits_on();
      fh(rfh::kWrite);
      lock_bits_off();
      if (!empty) {
        // Unlocking replaces the write's status and works with the last record's address in the
        // area, so the status is saved and the new address put back.
        char status[2] = {cb_->status[0], cb_->status[1]};
        set_be32(rec(), last);
        fh(rfh::kUnlockRecord);
        set_be32(rec(), next);
        cb_->status[0] = status[0];
        cb_->status[1] = status[1];
      }
      if (status_is(*cb_, rfh::kDuplicateKey) || status_is(*cb_, rfh::kLocked)) {
        // move_in may have changed the length and set LENGERR; both are undone so the next attempt
        // starts from the caller's own length.
        f_->length_value = lv;
        if (v_.resp() == kRespLengerr) v_.clear();
        continue;
      }
      done = true;
      if (status_ok(*cb_) || status_is(*cb_, rfh::kDuplicateFollows)) {
        if (opt(kOptRelativeByte) && rid() != nullptr) set_be32(rid(), next);
        e_->modified = 1;
      } else {
        v_.respond(kIoErr);
      }
    }
    if (!done && v_.resp() != kIoErr.resp) v_.respond(kDupRec);
    rfh::set_key_of_reference(cb_, kor);
  }

  // Positions on the last record (prime key) and reads it unlocked: true when there is one.
  bool read_last() const {
    set_be32(rec(), 0xFFFFFFFFu);
    fh(rfh::kStartLess);
    if (!status_ok(*cb_)) return false;
    fh(rfh::kReadNext);
    return status_first(*cb_, '0');
  }

  // Locks the last record of the file: 1 with its address and the next one, 0 for an empty
  // file (next address 1), 2 when the record vanished (start again), -1 after IOERR.
  int lock_last(uint32_t* last, uint32_t* next) {
    set_be32(rec(), 0xFFFFFFFFu);
    fh(rfh::kStartLess);
    if (!status_ok(*cb_)) return 0;
    for (int moves = 0; moves < 100000; ++moves) {
      lock_bits_on();
      fh(rfh::kReadNextLock);
      lock_bits_off();
      if (status_is(*cb_, rfh::kEnd) || status_is(*cb_, rfh::kNoRecord) ||
          status_is(*cb_, rfh::kNoPosition)) {
        return 2;
      }
      if (!status_first(*cb_, '0')) {
        v_.respond(kIoErr);
        return -1;
      }
      const uint32_t locked = be32(rec());
      const uint16_t length = rfh::current_length(*cb_);
      // Others may have appended while this lock was waited for, so the last record is read again
      // and compared with the locked one.
      if (!read_last() || be32(rec()) == locked) {
        // Nobody appends after a record whose lock this process holds.
        const uint64_t n = static_cast<uint64_t>(locked) + length;
        // read_last has overwritten the area, and the unlock goes by the address in it.
        set_be32(rec(), locked);
        // A record at 85 with length 84, address included, makes 169 the next address. The 64-bit
        // sum cannot wrap, so a full file is noticed here.
        if (n > kHighestAddress) {
          fh(rfh::kUnlockRecord);
          v_.respond(kIoErr);
          return -1;
        }
        *last = locked;
        *next = static_cast<uint32_t>(n);
        return 1;
      }
      // Another record was appended meanwhile: its lock is the one to wait for.
      const uint32_t newer = be32(rec());
      set_be32(rec(), locked);
      fh(rfh::kUnlockRecord);
      set_be32(rec(), newer);
      fh(rfh::kStartNotLess);
      if (!status_ok(*cb_)) return 2;
    }
    v_.respond(kIoErr);
    return -1;
  }

  void rewrite_entry() {
    // The caller's record has no address in front, hence the 4 taken off the offset; the key must
    // match the one saved when the record was read.
    if (d_->kind == kFilePath && !caller_key_equals(key_off_ - 4, key_len_, b_->key)) {
      return v_.invreq(23);
    }
    const uint16_t held = rfh::current_length(*cb_);
    // Length 0 stands for the stored length. The length may not change, since the next record's
    // address follows from it: 84 held accepts 80 data bytes, while 70 gives 74 and INVREQ 110.
    const uint16_t wanted =
        f_->length_value != 0 ? static_cast<uint16_t>(f_->length_value + 4) : held;
    if (wanted != held) return v_.invreq(110);
    v_.trace(v_.file_switch(), trace_type(), 0x48, 1, f_->length_value,
             rfh::record_position(*cb_));
    if (f_->data_area != nullptr) std::memcpy(rec() + 4, f_->data_area, held - 4u);
    fh(rfh::kRewrite);
    if (!status_ok(*cb_)) return v_.respond(kIoErr);
    if (opt(kOptRelativeByte) && rid() != nullptr) std::memcpy(rid(), rec(), 4);
    fh(rfh::kUnlockRecord);
    b_->state = kIdle;
    e_->modified = 1;
    count_down();
  }

  // --- Browse ------------------------------------------------------------------------------

  void save_start(bool generic, uint16_t glen) {
    std::memcpy(b_->key, rid(), def_kl_);
    b_->state = kStarted;
    b_->equal_start = 0;
    b_->generic = generic ? 1 : 0;
    b_->generic_length = generic ? glen : 0;
  }

  void start_browse(bool fresh) {
    const uint16_t l = f_->key_length_value;
    switch (f_->key_mode) {
      case 0:
        std::memcpy(key_field(), rid(), def_kl_);
        fh(rfh::kStartEqual);
        if (!map_start()) return;
        return save_start(false, 0);
      case 1:
        if (!start(def_kl_)) return;
        return save_start(false, 0);
      case 2:
        if (fresh && !es_) std::memset(key_field(), 0, key_len_);
        if (!start(l)) return;
        return save_start(true, l);
      default:
        if (fresh && !es_) std::memset(key_field(), 0, key_len_);
        if (!start(l)) return;
        fh(rfh::kReadNext);
        if (!map_read(false)) {
          if (v_.resp() == kEndFile.resp) v_.respond(kNotFnd);
          return;
        }
        if (std::memcmp(key_field(), rid(), l) != 0) return v_.respond(kNotFnd);
        if (fresh && !es_) std::memset(key_field(), 0, key_len_);
        // The test read used up the position, so the file is started a second time and the first
        // browse read returns this same record.
        if (!start(l)) return;
        return save_start(true, l);
    }
  }

  // Compares four bytes of the entry with this block's key number, kind and browse id; another
  // value means that another request moved the control block.
  bool last_positioner_is_this() const {
    uint8_t me[4] = {b_->key_number, b_->kind};
    std::memcpy(me + 2, &b_->browse_id, 2);
    return std::memcmp(e_->last_positioner, me, 4) == 0;
  }

  // A generic browse restarts from the identifier's first bytes alone, so that no record
  // between the new key and the old position is passed over.
  bool restart() {
    trace_block(0x38);
    const bool es_def = es_ && d_->kind != kFilePath;
    // No new prefix length was given when the length equals the full key, so the saved one
    // applies. For plain entry-sequenced files it is 4 in every case, as the constructor sets it.
    if (es_def || f_->key_length_value == def_kl_) f_->key_length_value = b_->generic_length;
    if (b_->generic) {
      if (!es_) std::memset(key_field(), 0, key_len_);
      if (!start(f_->key_length_value)) return false;
      save_start(true, f_->key_length_value);
      return true;
    }
    if (!start(def_kl_)) return false;
    save_start(false, 0);
    return true;
  }

  // Decides whether the browse can go on where it is. A changed identifier or prefix length
  // restarts it there; if another request moved the file, an unread browse is restarted and a
  // running one returns to its saved position.
  bool reposition_check() {
    if (std::memcmp(rid(), b_->key, def_kl_) != 0) return restart();
    if (b_->generic && f_->key_length_value != def_kl_) return restart();
    if (!last_positioner_is_this()) {
      if (b_->state == kStarted) return restart();
      return reposition_held();
    }
    return true;
  }

  void browse_read() {
    if (status_is(*cb_, rfh::kNoPosition)) return v_.respond(kEndFile);
    if (!map_read(true)) return;
    return_record();
    b_->record_position = rfh::record_position(*cb_);
    std::memcpy(b_->key, key_field(), def_kl_);
    // Updating the caller's field keeps it equal to the saved key, which the next command reads as
    // no change.
    std::memcpy(rid(), key_field(), def_kl_);
  }

  void read_next() {
    if (reposition_check()) {
      fh(rfh::kReadNext);
      browse_read();
    }
    // Set after a failed read as well, such as one at the end of the file, so a following backward
    // read still takes the turn in step_back.
    b_->state = kForward;
  }

  // To the end: the identifier becomes all X'FF' and the file is started at the last key.
  bool start_at_end() {
    std::memset(rid(), 0xFF, def_kl_);
    std::memset(key_field(), 0xFF, key_len_);
    fh(rfh::kStartNotGreater);
    return map_start();
  }

  void read_previous() {
    if (!reposition_check()) {
      b_->state = kBackward;
      return;
    }
    if (b_->state == kStarted) {
      // A start at all X'FF' asks for the last record; state kBackward then makes step_back skip
      // its forward read.
      if (all_ff(b_->key, def_kl_)) {
        if (!start_at_end()) {
          b_->state = kBackward;
          return;
        }
        b_->state = kBackward;
      } else {
        // Reading backward has to begin on a record with exactly the identifier's key, so one
        // record is read to test for it, and a start that landed higher gives NOTFND.
        fh(rfh::kReadNext);
        if (!status_first(*cb_, '0') && !status_is(*cb_, rfh::kLocked)) {
          if (status_first(*cb_, '1') || status_is(*cb_, rfh::kNoPosition)) {
            v_.respond(kNotFnd);
          } else {
            v_.respond(kIoErr);
          }
          b_->state = kBackward;
          return;
        }
        if (std::memcmp(key_field(), rid(), def_kl_) != 0) {
          v_.respond(kNotFnd);
          b_->state = kBackward;
          return;
        }
        v_.clear();
        // With keys 10, 20, 30 and a start at 20, this read gave 20; step_back reads on to 30 and
        // then back, returning 20.
        b_->state = kForward;
      }
    }
    // The keyed and relative browses share the turn and pass in their own end and read routines.
    step_back(&Op::start_at_end, &Op::browse_read);
  }

  // Read previous after reading forward: one read on (to the end when there is no next
  // record), then the record before it; the browse goes backward from there.
  void step_back(bool (Op::*to_end)(), void (Op::*browse)()) {
    if (b_->state == kForward) {
      fh(rfh::kReadNext);
      if (status_first(*cb_, '1') || status_is(*cb_, rfh::kNoPosition)) {
        v_.clear();
        // With no record ahead, a start at the end puts the last record next for the backward
        // read.
        if (!(this->*to_end)()) {
          b_->state = kBackward;
          return;
        }
      }
    }
    fh(rfh::kReadPrevious);
    (this->*browse)();
    b_->state = kBackward;
  }

  // --- Relative-record organisation --------------------------------------------------------

  void relative(uint16_t fn) {
    switch (fn) {
      case kRead:
        if (opt(kOptUpdate)) {
          lock_relative(false);
          return;
        }
        rfh::set_relative_number(cb_, be32(rid()));
        fh(rfh::kReadRandom);
        if (status_is(*cb_, rfh::kNoRecord)) return v_.respond(kNotFnd);
        if (!map_read(false)) return;
        return return_relative();
      case kReadNext:
        if (reposition_relative()) {
          fh(rfh::kReadNext);
          browse_relative();
        }
        b_->state = kForward;
        return;
      case kReadPrevious: return previous_relative();
      case kStartBrowse:
      case kResetBrowse: return start_browse_relative();
      case kWrite: {
        const uint16_t max = rfh::max_length(*cb_);
        // Relative records are stored at full length and length_value is not consulted, so the
        // caller's area has to supply that many bytes.
        rfh::set_current_length(cb_, max);
        if (f_->data_area != nullptr) std::memcpy(rec(), f_->data_area, max);
        const uint32_t n = be32(rid());
        rfh::set_relative_number(cb_, n);
        v_.trace(v_.file_switch(), trace_type(), 0x40, 1, max, n);
        fh(rfh::kWrite);
        if (status_ok(*cb_)) {
          b_->record_position = rfh::record_position(*cb_);
          set_be32(b_->key, n);
          e_->modified = 1;
        } else if (status_is(*cb_, rfh::kDuplicateKey)) {
          v_.respond(kDupRec);
        } else {
          v_.respond(kIoErr);
        }
        return;
      }
      case kRewrite: {
        if (!reposition_held()) return;
        const uint16_t max = rfh::max_length(*cb_);
        rfh::set_current_length(cb_, max);
        if (f_->data_area != nullptr) std::memcpy(rec(), f_->data_area, max);
        fh(rfh::kRewrite);
        if (status_ok(*cb_)) {
          fh(rfh::kUnlockRecord);
        } else {
          v_.respond(kIoErr);
        }
        b_->state = kIdle;
        e_->modified = 1;
        count_down();
        return;
      }
      case kDelete:
        // With a record number the record is locked here; without one it was locked by an earlier
        // read for update.
        if (rid() != nullptr) {
          if (!lock_relative(true)) return;
        } else if (!reposition_held()) {
          return;
        }
        return delete_current();
      default: return v_.illogic_reason(nullptr);
    }
  }

  void return_relative() const {
    const uint16_t max = rfh::max_length(*cb_);
    v_.trace(v_.file_switch(), trace_type(), 0x1C, 1, max, f_->length_value);
    if (locate()) {
      uint8_t* buf = b_->locate_buffer;
      if (buf == nullptr) return v_.illogic_reason("NOSET");
      std::memcpy(buf, rec(), max);
      if (f_->pointer_variable != nullptr) *f_->pointer_variable = buf;
    } else if (f_->data_area != nullptr) {
      std::memcpy(f_->data_area, rec(), max);
    }
  }

  bool lock_relative(bool for_delete) {
    const uint32_t n = be32(rid());
    rfh::set_relative_number(cb_, n);
    lock_bits_on();
    fh(rfh::kReadRandomLockKeep);
    lock_bits_off();
    if (!status_first(*cb_, '0')) {
      if (status_first(*cb_, '1')) {
        v_.respond(kEndFile);
      } else {
        v_.respond(status_is(*cb_, rfh::kNoRecord) ? kNotFnd : kIoErr);
      }
      return false;
    }
    hold(for_delete);
    set_be32(b_->key, n);
    return true;
  }

  bool start_relative(uint32_t n) const {
    // X'FFFFFFFF' exceeds the highest record number, so it is replaced by that number and searched
    // downward.
    if (n == 0xFFFFFFFFu) {
      rfh::set_relative_number(cb_, kLastNumber);
      fh(rfh::kStartNotGreater);
    } else {
      rfh::set_relative_number(cb_, n);
      fh(rfh::kStartNotLess);
    }
    return map_start();
  }

  void started_relative() {
    b_->record_position = rfh::record_position(*cb_);
    set_be32(b_->key, rfh::relative_number(*cb_));
    b_->state = kStarted;
    b_->equal_start = 0;
  }

  void start_browse_relative() {
    const uint32_t n = be32(rid());
    if (opt(kOptGreaterEqual)) {
      if (!start_relative(n)) return;
    } else {
      rfh::set_relative_number(cb_, n);
      fh(rfh::kStartEqual);
      if (!map_start()) return;
    }
    started_relative();
  }

  bool reposition_relative() {
    // Restarts at the caller's number when it changed or when another request moved the file;
    // otherwise the position still stands.
    if (std::memcmp(rid(), b_->key, 4) != 0 || !last_positioner_is_this()) {
      trace_block(0x38);
      if (!start_relative(be32(rid()))) return false;
      started_relative();
    }
    return true;
  }

  void browse_relative() {
    if (status_is(*cb_, rfh::kNoPosition)) return v_.respond(kEndFile);
    if (!map_read(false)) return;
    return_relative();
    b_->record_position = rfh::record_position(*cb_);
    set_be32(b_->key, rfh::relative_number(*cb_));
    set_be32(rid(), rfh::relative_number(*cb_));
  }

  bool relative_end() {
    set_be32(rid(), 0xFFFFFFFFu);
    return start_relative(0xFFFFFFFFu);
  }

  void previous_relative() {
    if (!reposition_relative()) {
      b_->state = kBackward;
      return;
    }
    if (b_->state == kStarted) {
      uint8_t pos[4];
      set_be32(pos, b_->record_position);
      if (all_ff(pos, 4)) {
        if (!relative_end()) {
          b_->state = kBackward;
          return;
        }
        b_->state = kBackward;
      } else {
        // The record must carry exactly the caller's number; a gap there gives NOTFND even though
        // a later record was read.
        fh(rfh::kReadNext);
        if (!status_first(*cb_, '0') || rfh::relative_number(*cb_) != be32(rid())) {
          v_.respond(status_first(*cb_, '0') || status_first(*cb_, '1') ||
                             status_is(*cb_, rfh::kNoPosition)
                         ? kNotFnd
                         : kIoErr);
          b_->state = kBackward;
          return;
        }
        v_.clear();
        b_->state = kForward;
      }
    }
    step_back(&Op::relative_end, &Op::browse_relative);
  }
};

const char* label(Organisation org) {
  switch (org) {
    case Organisation::EntrySequenced: return "ES";
    case Organisation::Relative: return "RR";
    default: return "KS";
  }
}

}  // namespace

// The return value is 0 in every case; the outcome is in the EIB. The required pointers are tested
// first, because the constructor and run use them without further tests.
int32_t serve(const View& view, FileRequestBlock* f, Organisation org) {
  if (f == nullptr || view.eib == nullptr || f->definition == nullptr || f->entry == nullptr ||
      f->fhcb == nullptr || f->request == nullptr || f->fhcb->record_area == nullptr) {
    return 0;
  }
  const uint8_t type = org == Organisation::Relative ? 0x65
                       : org == Organisation::EntrySequenced ? 0x64 : 0x63;
  const char* tag = label(org);
  uint8_t in[8] = {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]), f->function[0],
                   f->function[1]};
  const uint32_t entry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f->entry));
  set_be32(in + 4, entry);
  view.trace(view.command_switch(), type, 0, 3, in);
  Op(view, f, org).run();
  uint8_t out[8] = {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]),
                    view.eib->eibresp[2], view.eib->eibresp[3]};
  std::memcpy(out + 4, view.eib->eibrcode, 4);
  view.trace(view.command_switch(), type, 1, 4, out);
  return 0;
}

}  // namespace qrv::fc
