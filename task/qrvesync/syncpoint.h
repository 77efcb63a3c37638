// The syncpoint: ends the unit of work of the running task in two phases over the record
// file handler and the participants, hands the task's deferred starts to scheduling, and
// releases what the task held.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "global/records/conversation_block.h"
#include "platform/rfh/units.h"
#include "task/records/exec_vector.h"

namespace qrv {

// The record file handler as the syncpoint sees it: phase one (X'FF07'), commit (X'FF08'),
// roll back (X'FADD') and the status query. An interface so that a test can refuse a phase
// while the real handler does the work.
class SyncFiles {
 public:
  virtual ~SyncFiles() = default;
  virtual void operation(uint16_t code) = 0;   // no control block
  virtual int32_t status() = 0;                // 0: the unit of work is sound
  // The units shared with other regions (RFH_UNIT); the handler's by default.
  virtual void unit(uint16_t operation, rfh::UnitRequest* r);
};

// The handler of the process (rfh.so through its client library).
SyncFiles& handler_files();

class Syncpoint {
 public:
  // `v` kept; `files` the handler (the process's by default).
  explicit Syncpoint(ExecVector* v, SyncFiles* files = nullptr);

  // QRVESYNC: registers KJXSYNCP (through `entry`) and lets qrvusync install the user exit.
  int32_t initialise(ArgListEntry entry);

  // KJXSYNCP and KJXSYNCT.
  int32_t take();
  int32_t report_failure_12();

  ExecVector* vector() const { return v_; }

 private:
  void phase_one(uint8_t entry_request);
  void phase_two(uint8_t entry_request);
  // One unit of work with partner regions (partners.cc): the conversations to mirrors, the
  // partners' prepare and the deciding flow inside phase one, then the local commit and the
  // outcome to the prepared partners.
  std::vector<ConversationBlock*> mirror_conversations();
  void with_partners(const std::vector<ConversationBlock*>& mirrors);
  uint8_t send_flow(ConversationBlock* c, uint8_t flow);
  bool unit_op(uint16_t operation, rfh::UnitRequest* r);
  void conversations();
  void databases(uint8_t entry_request);
  void report(uint8_t entry_request);
  void failure_report(uint16_t number);
  void file_entries(bool task_end);
  void task_storage(bool task_end);
  void release_hold(const uint8_t* name8);

  // Participant calls: false when the participant cannot be called.
  bool db_participant(uint16_t function, uint16_t* result);
  bool user_exit();
  void bms_syncpoint();
  void trace(uint8_t point, uint8_t kind, const void* ab8, bool always = false);
  void trace_missing(const char* what);

  ExecVector* v_;
  SyncFiles* files_;
  int32_t last_ = 0;
  std::map<const void*, uint8_t> flows_;  // a conversation's flow decided in this syncpoint
  uint8_t unit_id_[16] = {};
  bool keep_decision_ = false;  // the local commit keeps its commit record under unit_id_
  bool legacy_exit_ = false;    // KJXSYNCX does not read ExecVector::sync_flow
  uint8_t runtime_[4] = {};
};

}  // namespace qrv
