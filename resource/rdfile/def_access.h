// The access module of a definition file, as a template over the file's traits: key length,
// area size, interface level, record lengths by type, and the group functions. QRVERDIO
// (qrvdrdat) and QRVERDCV (qrvdrcnv) each instantiate it once.
//
// One loaded copy serves one process and one open file. All state (the record file
// handler's control block, the private record area, the saved positions, the last file
// specification) is set afresh at every open and create, and an open or create on a copy
// that still has a file open closes that file first. The module closes an open file when it
// is unloaded, so no open file or lock outlives a cancel.
//
// Every call: a wrong interface level gives result 8 and touches nothing else; otherwise
// result, version flag and status are cleared, the function runs (an unknown code gives
// result 7) and the status of the last file operation is copied into the control block.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/bytes/bytes.h"
#include "platform/names/names.h"
#include "platform/rfh/rfh.h"
#include "global/calls/rd_records.h"

namespace qrv::rd {

// Traits a file supplies (see QRVERDIO's and QRVERDCV's):
//   kKeyLen, kArea, kMinRecord, kMaxRecord, kLevel, kBaseName, kTypeAt, kVersionAt, kLevelAt
//   valid_type(t), write_length(t) (0: none), version(t), level(t)
//   kRewriteByType: 41 takes the length of its type when it has one
//   kGroupNumbers: 51 and 52 exist
//   kOwners: 64 and 65 exist
//   first_key(key), next_group_key(key), prev_group_key(key): key forms of 60, 61, 62
template <typename T>
class DefAccess {
 public:
  DefAccess() { std::memset(spec_, ' ', sizeof spec_); }
  DefAccess(const DefAccess&) = delete;
  DefAccess& operator=(const DefAccess&) = delete;
  ~DefAccess() { close_if_open(); }

  int32_t run(uint8_t* area, DefCb* cb) {
    if (area == nullptr || cb == nullptr) return 0;
    if (load_be16(cb->level) != T::kLevel) {
      cb->result = kWrongLevel;
      return 0;
    }
    cb->result = kDone;
    cb->version_flag = 0;
    cb->status[0] = cb->status[1] = '0';
    area_ = area;
    cb_ = cb;
    dispatch(cb->function);
    std::memcpy(cb->status, fcb_.status, 2);
    area_ = nullptr;
    cb_ = nullptr;
    return 0;
  }

  // KJ_RETURN_..._FILE_SPEC: the last specification built in this process (blanks before).
  void return_spec(uint8_t* out) const {
    if (out) std::memcpy(out, spec_, sizeof spec_);
  }

  // KJ_QUERY_..._FILE_SPEC-CREATE: the specification function 251 would create.
  int32_t query_create_spec(uint8_t* out) {
    std::string path;
    bool ok = create_spec(path);
    if (out) {
      if (ok) std::memcpy(out, spec_, sizeof spec_);
      else std::memset(out, ' ', sizeof spec_);
    }
    return ok ? 0 : 1;
  }

 private:
  static constexpr size_t kKey = T::kKeyLen;
  static constexpr size_t kArea = T::kArea;

  void result(uint8_t r) { cb_->result = r; }
  bool status_is(const char* s) const { return rfh::status_is(fcb_, s); }
  bool ok() const { return status_is(rfh::kOk); }
  void fh(uint16_t op) { rfh::call(op, &fcb_); }

  void dispatch(uint8_t fn) {
    switch (fn) {
      case kOpenUpdate: return open(true);
      case kOpenRead: return open(false);
      case kClose: return close();
      case kReadKey: return read_key();
      case kStartRead: return start_read(area_, rfh::kStartNotLess);
      case kReadNext: return read_next();
      case kReadPrev: return read_prev(false);
      case kFirstGroup: {
        uint8_t key[kKey];
        std::memcpy(key, area_, kKey);
        T::first_key(key);
        return start_read(key, rfh::kStartNotLess);
      }
      case kNextGroup: {
        uint8_t key[kKey];
        std::memcpy(key, area_, kKey);
        T::next_group_key(key);
        return start_read(key, rfh::kStartGreater);
      }
      case kPrevGroup: return prev_group();
      case kReadLockUpdate: return read_lock(true);
      case kReadLockDelete: return read_lock(false);
      case kDelete: return delete_record();
      case kWrite: return write(false);
      case kWriteNextGroup: return write(true);
      case kRewrite: return rewrite();
      case kReadNextGroup:
        if constexpr (T::kGroupNumbers) return read_group_number(true);
        break;
      case kReadPrevGroup:
        if constexpr (T::kGroupNumbers) return read_group_number(false);
        break;
      case kNextOwner:
        if constexpr (T::kOwners) return next_owner();
        break;
      case kPrevOwnerHeader:
        if constexpr (T::kOwners) return prev_owner_header();
        break;
      case kRelease:
        fh(rfh::kUnlockFile);
        if (!ok()) result(kFailed);
        return;
      case kSavePos:
        if (have_saved_) return result(kFailed);
        saved_ = rfh::record_position(fcb_);
        have_saved_ = true;
        return;
      case kRestorePos:
        if (!have_saved_) return result(kFailed);
        have_saved_ = false;
        rfh::set_record_position(&fcb_, saved_);
        fh(rfh::kReadPositionAlt);
        if (!ok()) result(kFailed);
        return;
      case kDropPos:
        if (!have_saved_) return result(kFailed);
        have_saved_ = false;
        return;
      case kDeleteFile: return delete_file();
      case kCreateFile: return create();
      default: break;
    }
    result(kUnknownFunction);
  }

  // --- State --------------------------------------------------------------------------

  void close_if_open() {
    if (open_) {
      rfh::call(rfh::kClose, &fcb_);
      open_ = false;
    }
  }

  // Everything an open or create starts from.
  void fresh_state() {
    fcb_ = rfh::ControlBlock{};
    std::memset(private_, 0, sizeof private_);
    std::memset(keydefs_, 0, sizeof keydefs_);
    have_saved_ = false;
    saved_ = 0;
    group_pos_ = 0;
    have_last_ = false;
    last_length_ = 0;
  }

  void point_block_at(const std::string& path) {
    name_ = path;
    rfh::set_name(&fcb_, name_.c_str(), name_.size());
    fcb_.organisation = rfh::kIndexed;
    fcb_.recording_mode = 1;
    fcb_.record_area = private_;
    fcb_.key_definitions = keydefs_;
    rfh::set_max_length(&fcb_, T::kMaxRecord);
    rfh::set_min_length(&fcb_, T::kMinRecord);
    rfh::set_key_of_reference(&fcb_, 0);
  }

  // Keeps `path` as the last specification, blank padded to 256.
  void keep_spec(const std::string& path) {
    std::memset(spec_, ' ', sizeof spec_);
    std::memcpy(spec_, path.data(), path.size() < sizeof spec_ ? path.size() : sizeof spec_);
  }

  // The specification an open uses: "$ZJRDTP" joined with the base name, located; when it
  // is not found, the base name alone (the current directory). Returns the locate code.
  int open_spec(std::string& path) {
    std::string name;
    int code = names::kCannotForm;
    if (names::join("$ZJRDTP", T::kBaseName, "", &name)) code = names::locate(name, &path);
    if (code == names::kMissing && names::join("", T::kBaseName, "", &name))
      code = names::locate(name, &path);
    keep_spec(path);
    return code;
  }

  // The specification create, delete and the query entry use: the first element of the
  // ZJRDTP list (a ";" in its first two characters leaves the value as it is) joined with
  // the base name. False when ZJRDTP is longer than 255 characters or no name can be formed.
  bool create_spec(std::string& path) {
    const char* env = std::getenv("ZJRDTP");
    std::string dir = env ? env : "";
    if (dir.size() > 255) return false;
    size_t semi = dir.find(';', 2);
    if (dir.size() > 2 && semi != std::string::npos) dir.resize(semi);
    std::string name;
    if (!names::join(dir, T::kBaseName, "", &name)) return false;
    if (names::creation_path(name, &path) != names::kFound) return false;
    keep_spec(path);
    return true;
  }

  // --- Open, close, create, delete -------------------------------------------------------

  void open(bool update) {
    close_if_open();
    fresh_state();
    std::string path;
    int code = open_spec(path);
    if (code == names::kCannotForm) return result(kFailed);  // e.g. ZJRDTP over 255 characters
    if (code != names::kFound) return result(kNoFile);
    point_block_at(path);
    fh(rfh::kFileInformation);
    if (!ok()) return result(kFailed);
    rfh::KeySpec keys[4];
    int nkeys = rfh::read_key_definitions(keydefs_, keys, 4);
    if (rfh::max_length(fcb_) != T::kMaxRecord || rfh::min_length(fcb_) != T::kMinRecord ||
        nkeys < 1 || keys[0].offset != 0 || keys[0].length != kKey) {
      cb_->version_flag = 1;
      return result(kFailed);
    }
    point_block_at(path);
    fh(update ? rfh::kOpenInputOutput : rfh::kOpenInput);
    if (!ok()) return result(kFailed);
    open_ = true;
  }

  void close() {
    fh(rfh::kClose);
    if (ok() || status_is(rfh::kNotOpen)) open_ = false;
    if (!ok()) result(kFailed);
  }

  void create() {
    close_if_open();
    fresh_state();
    std::string path;
    if (!create_spec(path)) return result(kFailed);
    std::string found;
    int code = names::locate(path, &found);
    if (code == names::kFound || code == names::kNotRegular) return result(kFileExists);
    if (code != names::kMissing) return result(kFailed);
    point_block_at(path);
    rfh::KeySpec prime;
    prime.offset = 0;
    prime.length = kKey;
    rfh::write_key_definitions(keydefs_, &prime, 1);
    fh(rfh::kOpenOutput);
    if (status_is(rfh::kExists)) return result(kFileExists);
    if (fcb_.status[0] != '0') return result(kFailed);
    open_ = true;
  }

  void delete_file() {
    close_if_open();
    std::string path;
    if (!create_spec(path)) return result(kFailed);
    std::string found;
    if (names::locate(path, &found) != names::kFound) return result(kNoFile);
    fresh_state();
    point_block_at(found);
    fh(rfh::kDeleteFile);
    if (!ok()) result(kFailed);
  }

  // --- Reads -------------------------------------------------------------------------------

  uint8_t type_of(const uint8_t* rec) const { return rec[T::kTypeAt]; }

  // Checks the record in the private area and copies the whole area to the caller.
  void check_and_copy() {
    const uint8_t* rec = private_;
    uint8_t type = type_of(rec);
    if (!T::valid_type(type)) {
      result(kFailed);
    } else if (load_be16(rec + T::kLevelAt) > T::kLevel) {
      result(kFailed);
      cb_->version_flag = 1;
    } else if (load_be16(rec + T::kVersionAt) != T::version(type)) {
      cb_->version_flag = 1;
    }
    std::memcpy(area_, private_, kArea);
    remember_last();
  }

  void remember_last() {
    std::memcpy(last_key_, private_, kKey);
    last_length_ = rfh::current_length(fcb_);
    have_last_ = true;
  }

  bool unreadable() const { return cb_->result == kFailed && cb_->version_flag == 1; }

  void prepare_read(const uint8_t* key) {
    std::memset(private_, 0xff, sizeof private_);
    if (key) std::memcpy(private_, key, kKey);
    rfh::set_key_of_reference(&fcb_, 0);
  }

  void read_key() {
    prepare_read(area_);
    fh(rfh::kReadRandom);
    if (status_is(rfh::kNoRecord)) return result(kNotFound);
    if (!ok() && !status_is(rfh::kLocked)) return result(kFailed);
    check_and_copy();
    if (unreadable()) {
      cb_->version_flag = 0;
      result(kNotFound);
    }
  }

  // One sequential read and its check; the caller skips unreadable records.
  void read_one(uint16_t op) {
    prepare_read(nullptr);
    fh(op);
    if (status_is(rfh::kEnd)) return result(kNotFound);
    if (!ok() && !status_is(rfh::kLocked)) return result(kFailed);
    check_and_copy();
  }

  void read_skipping(uint16_t op) {
    for (;;) {
      read_one(op);
      if (!unreadable()) return;
      cb_->result = kDone;
      cb_->version_flag = 0;
    }
  }

  void read_next() { read_skipping(rfh::kReadNext); }

  // 22; from 62 a record whose first 8 bytes are not above blanks ends the search.
  void read_prev(bool from_group_search) {
    read_skipping(rfh::kReadPrevious);
    if (from_group_search && cb_->result == kDone) {
      static const uint8_t kBlanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
      if (std::memcmp(private_, kBlanks, 8) <= 0) {
        cb_->version_flag = 0;
        result(kNotFound);
      }
    }
  }

  bool start(const uint8_t* key, uint16_t op) {
    prepare_read(key);
    fh(op);
    if (status_is(rfh::kNoRecord)) {
      result(kNotFound);
      return false;
    }
    if (!ok()) {
      result(kFailed);
      return false;
    }
    return true;
  }

  void start_read(const uint8_t* key, uint16_t op) {
    if (start(key, op)) read_next();
  }

  void prev_group() {
    uint8_t key[kKey];
    std::memcpy(key, area_, kKey);
    T::prev_group_key(key);
    if (start(key, rfh::kStartLess)) read_prev(true);
  }

  void next_owner() {
    uint8_t key[kKey];
    std::memcpy(key, area_, kKey);
    key[T::kTypeAt] = 0xff;
    start_read(key, rfh::kStartGreater);
  }

  void prev_owner_header() {
    uint8_t key[kKey];
    std::memcpy(key, area_, kKey);
    key[T::kTypeAt] = 0;
    if (!start(key, rfh::kStartLess)) return;
    read_skipping(rfh::kReadPrevious);
    if (cb_->result != kDone || type_of(private_) == 1) return;
    // Not the header: go to that owner's header (type 1, sequence numbers 0).
    std::memcpy(key, private_, kKey);
    std::memset(key + T::kTypeAt, 0, kKey - T::kTypeAt);
    key[T::kTypeAt] = 1;
    cb_->version_flag = 0;
    start_read(key, rfh::kStartNotLess);
  }

  void read_lock(bool for_update) {
    prepare_read(area_);
    fh(rfh::kReadRandomLock);
    if (status_is(rfh::kNoRecord)) return result(kNotFound);
    if (status_is(rfh::kLocked)) return result(kLocked);
    if (!ok()) return result(kFailed);
    check_and_copy();
    if (for_update) {
      if (cb_->result != kDone) {
        release_locks();
        cb_->version_flag = 0;
        return result(kNotFound);
      }
      uint16_t stored = load_be16(private_ + T::kVersionAt);
      uint16_t current = T::version(type_of(private_));
      if (stored < current) {
        cb_->version_flag = 2;
      } else if (stored > current) {
        cb_->version_flag = 3;
        release_locks();
        result(kFailed);
      }
    } else if (unreadable()) {
      result(kDone);  // a record to delete need not be readable
    }
  }

  // Releases the record locks of the file (X'FA0E'), keeping the status of the read.
  void release_locks() {
    char keep[2] = {fcb_.status[0], fcb_.status[1]};
    fh(rfh::kUnlockFile);
    std::memcpy(fcb_.status, keep, 2);
  }

  // --- Writes ------------------------------------------------------------------------------

  void delete_record() {
    prepare_read(area_);
    fh(rfh::kDelete);
    if (ok()) return;
    if (status_is(rfh::kNoRecord)) return result(kNotFound);
    if (status_is(rfh::kLocked)) return result(kLocked);
    result(kFailed);
  }

  void write(bool next_group) {
    uint8_t type = type_of(area_);
    uint16_t length = T::write_length(type);
    if (length == 0) return result(kFailed);
    if (next_group) {
      uint64_t g = 0;
      for (int i = 0; i < 8; ++i) g = (g << 8) | area_[i];
      ++g;  // all X'FF' wraps to zeros
      for (int i = 7; i >= 0; --i) {
        area_[i] = static_cast<uint8_t>(g);
        g >>= 8;
      }
    }
    std::memcpy(private_, area_, kArea);
    store_be16(private_ + T::kVersionAt, T::version(type));
    store_be16(private_ + T::kLevelAt, T::level(type));
    rfh::set_current_length(&fcb_, length);
    fh(rfh::kWrite);
    if (status_is(rfh::kDuplicateKey)) return result(kDuplicate);
    if (!ok()) return result(kFailed);
    remember_last();
  }

  void rewrite() {
    uint16_t length = T::kRewriteByType ? T::write_length(type_of(area_)) : 0;
    if (length == 0) {
      // Without a length of its own the record keeps the length of the last record handled,
      // and only when that was this same record.
      if (!have_last_ || std::memcmp(last_key_, area_, kKey) != 0) return result(kFailed);
      length = last_length_;
    }
    std::memcpy(private_, area_, kArea);
    rfh::set_current_length(&fcb_, length);
    fh(rfh::kRewrite);
    if (!ok()) return result(kFailed);
    remember_last();
  }

  // 51, 52: the record whose group is one above (below) the caller's, read without moving
  // the file's position.
  void read_group_number(bool up) {
    std::memset(private_, 0, sizeof private_);
    std::memcpy(private_, area_, kKey);
    group_pos_ = rfh::record_position(fcb_);
    uint64_t g = 0;
    for (int i = 0; i < 8; ++i) g = (g << 8) | private_[i];
    g = up ? g + 1 : g - 1;
    for (int i = 7; i >= 0; --i) {
      private_[i] = static_cast<uint8_t>(g);
      g >>= 8;
    }
    rfh::set_key_of_reference(&fcb_, 0);
    fh(rfh::kReadRandom);
    if (ok()) {
      std::memcpy(area_, private_, kArea);
      remember_last();
      rfh::set_record_position(&fcb_, group_pos_);
      fh(rfh::kReadPositionAlt);
      if (!ok()) result(kFailed);
      return;
    }
    if (status_is(rfh::kNoRecord)) return result(kNotFound);
    if (status_is(rfh::kLocked)) return result(kLocked);
    result(kFailed);
  }

  rfh::ControlBlock fcb_{};
  alignas(8) uint8_t private_[kArea] = {};
  uint8_t keydefs_[rfh::kKeyDefinitionBlockSize] = {};
  uint8_t spec_[256];
  std::string name_;
  bool open_ = false;
  bool have_saved_ = false;
  uint32_t saved_ = 0;
  uint32_t group_pos_ = 0;
  bool have_last_ = false;
  uint8_t last_key_[kKey] = {};
  uint16_t last_length_ = 0;
  uint8_t* area_ = nullptr;
  DefCb* cb_ = nullptr;
};

}  // namespace qrv::rd
