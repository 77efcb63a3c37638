// The record file handler of one process: its open files, record locks and unit of work.
// The entries of rfh.so call the process's one Handler (handler()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rfh/registry.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/sequential.h"
#include "platform/rfh/store.h"
#include "platform/rfh/units.h"

namespace qrv::rfh {

// The process's hold on one lock byte: by which openers, and whether a change of the unit
// of work retains it until commit or rollback.
struct LockHold {
  bool retained = false;
  std::set<uint32_t> openers;
};

// An indexed or relative file as this process has it: one connection shared by every opener.
struct File {
  std::string path;  // canonical
  std::unique_ptr<Store> store;
  int lock_fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int openers = 0;
  bool in_unit = false;  // changed by the current unit of work
  bool dirty = false;    // changed since it was last made durable
  std::map<uint64_t, LockHold> locks;
};

// A position in the order of a key of reference.
struct Cursor {
  enum State { kNone, kStarted, kAfter };
  State state = kNone;
  int key = 0;
  KeyValue at;
};

struct Opener {
  uint32_t id = 0;
  uint8_t mode = kModeInput;
  uint8_t organisation = kIndexed;
  std::shared_ptr<File> file;
  std::unique_ptr<SequentialFile> sequential;
  Cursor cursor;
};

class Handler {
 public:
  int32_t call(uint16_t operation, ControlBlock* cb);
  int32_t status();
  int32_t create(Attributes* attributes);
  // Rolls back an unfinished unit of work (process exit).
  void at_exit();
  // Forgets every connection and descriptor without closing any (a forked child).
  void abandon();
  // Units of work shared with other regions (units.cc).
  int32_t unit(uint16_t operation, UnitRequest* r);

 private:
  // A lock taken for an operation, undone when the operation fails.
  struct Taken {
    File* file = nullptr;
    uint64_t offset = 0;
    bool by_process = false;  // the process did not hold the byte before
    bool by_opener = false;   // the opener did not hold it before
  };

  const char* dispatch(uint16_t op, ControlBlock* cb);
  const char* open(uint16_t op, ControlBlock* cb);
  const char* create_from_block(ControlBlock* cb, const std::string& name);
  const char* information(ControlBlock* cb);
  const char* delete_file(ControlBlock* cb);
  const char* close(Opener& o, ControlBlock* cb);
  const char* sequential(Opener& o, uint16_t op, ControlBlock* cb);

  const char* read(Opener& o, uint16_t op, ControlBlock* cb);
  const char* start(Opener& o, uint16_t op, ControlBlock* cb);
  const char* write(Opener& o, ControlBlock* cb);
  const char* rewrite(Opener& o, ControlBlock* cb);
  const char* erase(Opener& o, ControlBlock* cb);
  const char* unlock_record(Opener& o, ControlBlock* cb);
  const char* lock_named(Opener& o, ControlBlock* cb, Row* old, uint64_t* offset,
                         std::vector<Taken>* taken);
  // Whether a change of `f` tries its record's lock without waiting before it looks for the
  // record: false where unique alternate keys need the record's values first.
  bool try_first(const File& f) const;
  const char* lock_key(Opener& o, int key, const std::string& value, bool wait,
                       std::vector<Taken>* taken);
  // Makes `change` in one transaction with its before-image `image` (read after `change`
  // ran; joining the unit of work for a recoverable file). `change` returns a status, nullptr
  // for an engine error. On failure nothing is changed and the operation's locks are given
  // back.
  const char* apply(Opener& o, bool recoverable, int undo_op, const Row& image,
                    const std::function<const char*(Store&)>& change, bool wait,
                    std::vector<Taken>* taken);
  // Runs `step` in one transaction (write: BEGIN IMMEDIATE) of the opener's file, after
  // backing out any dead owner's unit found in a recoverable file. A step that needs a lock
  // it could not take without waiting (try_lock) is rolled back and, with `wait`, retried
  // once the lock is held. Returns the step's status, nullptr for an engine error.
  const char* transact(Opener& o, bool write, bool wait,
                       const std::function<const char*(Store&)>& step, std::vector<Taken>* taken);
  const char* try_lock(Opener& o, uint64_t offset, std::vector<Taken>* taken);
  int dead_unit_in(File& f);  // 1 a dead owner's unit has undo rows here, 0 none, -1 error
  const char* look_again(Opener& o, Store& st, ControlBlock* cb, Row* old,
                         const std::function<std::vector<std::pair<int, std::string>>()>& values,
                         std::vector<Taken>* taken);

  bool sync_unit_files();    // the WAL of every file the unit changed since its last sync
  bool sync_locked_files();  // the WAL of every file locked in but not changed by the unit
  const char* phase_one();
  const char* commit();
  const char* rollback();
  void end_unit();

  // Opens (or finds) the file at canonical path `path`.
  const char* file_for(const std::string& path, std::shared_ptr<File>* out);
  void prune(const std::string& path);

  // Finds the record a read names, without lock: 1 found, 0 not (*status says which), -1.
  int find_for_read(Opener& o, uint16_t op, const ControlBlock& cb, int key, Row* row,
                    const char** status);
  // Copies the record found into the caller's area; "30" (nothing copied, the fault logged)
  // for a stored record its file's lengths and keys do not allow.
  const char* deliver(Opener& o, ControlBlock* cb, const Row& row, int key);

  const char* acquire(Opener& o, uint64_t offset, bool wait, std::vector<Taken>* taken);
  void undo(Opener& o, std::vector<Taken>* taken);
  void retain(const std::vector<Taken>& taken);
  void release(File& f, uint32_t opener, uint64_t offset);
  void release_opener(File& f, uint32_t opener);
  void release_everything();

  // Units shared with other regions (units.cc).
  const char* unit_prepare(const UnitRequest& r, const char* state);
  const char* unit_commit(const std::string& id, bool keep);
  const char* unit_rollback();
  const char* unit_detach();
  const char* unit_list(UnitRequest* r);
  const char* unit_resolve(const std::string& id, bool commit, bool keep);
  // Whether lock byte `offset` of `f` guards a record of a prepared unit other than the
  // process's own: 1 yes, 0 no, -1 engine error.
  int held_by_prepared(File& f, uint64_t offset);
  // Ends unit (slot, nonce) in each of `paths` (committed: completes it, else backs it out).
  bool finish_in_files(int slot, int64_t nonce, const std::vector<std::string>& paths,
                       bool committed);

  bool registry_ready();
  const char* join_unit(File& f);
  bool recover_dead(File& f);
  bool recover_unit(int slot, int64_t nonce, const std::string& hint);
  const char* engine_error(File& f, bool change);

  uint64_t prime_lock(const File& f, const KeyValue& prime) const;
  KeyValue area_key(const File& f, const ControlBlock& cb, int key) const;
  KeyValue row_key(const File& f, const Row& row, int key) const;
  void fill_keys(const File& f, Row* row) const;
  bool valid_key(const File& f, int key) const;

  std::mutex mutex_;
  uint32_t next_id_ = 0;
  std::map<uint32_t, Opener> openers_;
  std::map<std::string, std::shared_ptr<File>> files_;
  Registry registry_;
  std::vector<std::shared_ptr<File>> unit_files_;  // in the order first changed
  int64_t unit_nonce_ = 0;
  bool unit_registered_ = false;  // the registry lists the unit of work's files
  bool unusable_ = false;
  bool last_failed_ = false;
  uint64_t waited_lock_ = 0;  // the lock a step could not take without waiting
  std::string prepared_id_;   // the unit of work is prepared under this id ("" not)
};

// The process's handler (a forked child gets a new, empty one).
Handler& handler();

}  // namespace qrv::rfh
