/*
 * Carries out one syncpoint from the request in the vector's rollback field: a commit request
 * first asks the file handler, the database participant and the user exit to agree, and phase two
 * then commits or rolls back. take() fixes the order: phases, conversations, databases, report,
 * and last the release of file entries and task storage. The steps share v_->sync_failure, where 2
 * means a refused commit and 1 another failure. Phase one rewrites v_->rollback, so take() hands
 * on the value it found at entry.
 */
#include "task/qrvesync/syncpoint.h"

#include <cstring>

#include "api/vosk.h"
#include "global/trace.h"
#include "global/calls/msgblock.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "task/qrvesync/participants.h"
#include "task/records/eib_fields.h"

namespace qrv {

namespace {

class HandlerFiles final : public SyncFiles {
 public:
  void operation(uint16_t code) override { rfh::call(code, nullptr); }
  int32_t status() override { return rfh::status(); }
};

constexpr uint8_t kTraceSync = 0x4A;
constexpr uint8_t kRolledBack = 82;

}  // namespace

// A SyncFiles that overrides only operation() and status() still sends shared-unit requests to the
// real handler through this default.
void SyncFiles::unit(uint16_t operation, rfh::UnitRequest* r) { rfh::unit(operation, r); }

SyncFiles& handler_files() {
  static HandlerFiles files;
  return files;
}

Syncpoint::Syncpoint(ExecVector* v, SyncFiles* files)
    : v_(v), files_(files != nullptr ? files : &handler_files()) {}

void Syncpoint::trace(uint8_t point, uint8_t kind, const void* ab8, bool always) {
  GlobalRequestAnchor* anchor = v_->anchor;
  RegionArea* area = vector_area(*v_);
  if (area == nullptr || anchor->kj_trace == nullptr) return;
  if (!always && area->request_trace != 1) return;
  TraceEntry e = make_trace(kTraceSync, point, kind, ab8);
  anchor->kj_trace(&e);
}

// An entry or participant that is not there: one error entry naming it.
void Syncpoint::trace_missing(const char* what) {
  trace(0x04, kKindError, TraceText(what).bytes, true);
}

// The same vector's user exit record goes to qrvusync. If that cannot be called, exit_flags is
// zeroed, since a phase-one flag left on without an exit would refuse each commit.
int32_t Syncpoint::initialise(ArgListEntry entry) {
  trace(0x03, kKindEntry, TraceText("qrvesync").bytes, true);
  set_slot<Slot::Syncp>(*v_, entry);
  int32_t rc = 0;
  LoadStatus st = call_by_name("qrvusync", &rc, user_exit_record(v_));
  if (!st.ok()) {
    trace_missing("qrvusync");
    v_->exit_flags = 0;
  }
  // No qrvusync is the usual case: no user exit, and the module starts.
  last_ = st.ok() ? rc : 0;
  trace(0x05, kKindExit, TraceText("qrvemesg").bytes, true);
  return last_;
}

// False means the participant could not be called, and *result is then untouched. Otherwise rc
// goes to last_ and the verdict comes back separately in the record's result field.
bool Syncpoint::db_participant(uint16_t function, uint16_t* result) {
  DbParticipantRecord r{};
  store_le16(r.one, 1);
  store_le16(r.function, function);
  store_le16(r.result, 0);
  store_le16(r.two, 2);
  std::memcpy(r.owner, &v_->anchor->session_owner, 2);
  int32_t rc = 0;
  LoadStatus st = call_by_name("KJIMSCDB", &rc, &r);
  if (!st.ok()) {
    trace_missing("KJIMSCDB");
    return false;
  }
  last_ = rc;
  *result = load_le16(r.result);
  return true;
}

// The return value says only whether an exit was there to call. The exit's own refusal reaches
// phase_one() through v_->sync_failure, set to 2.
bool Syncpoint::user_exit() {
  uint8_t ab[8];
  std::memcpy(ab, &v_->slots[static_cast<int>(Slot::UserExit)], 4);
  std::memcpy(ab + 4, &v_->exit_flags, 4);
  auto exit = reinterpret_cast<UserExitFn>(v_->slots[static_cast<int>(Slot::UserExit)]);
  if (exit == nullptr) {
    trace_missing("USEREXIT");
    return false;
  }
  trace(0x05, kKindEntry, ab);
  last_ = exit();
  trace(0x06, kKindExit, ab);
  return true;
}

void Syncpoint::bms_syncpoint() {
  auto bms = reinterpret_cast<int32_t (*)()>(v_->slots[static_cast<int>(Slot::Bmssy)]);
  if (bms == nullptr) {
    trace_missing("KJXBMSSY");
    return;
  }
  last_ = bms();
}

// Rollback stands at 2 while the participants are asked; at the end 2 becomes 0, unless a refusal
// has made it 1. Each later participant is asked only while sync_failure is 0, so the first
// refusal ends the questions.
void Syncpoint::phase_one(uint8_t) {
  v_->rollback = 2;
  files_->operation(rfh::kPhaseOne);
  if (files_->status() != 0) {
    v_->rollback = 1;
    v_->sync_failure = 2;
  }
  RegionArea* area = vector_area(*v_);
  if (area->database_participant == 1 && v_->sync_failure == 0) {
    uint16_t result = 0;
    // A configured participant that cannot be asked has not agreed: the commit fails.
    if (!db_participant(kDbPhaseOne, &result) || result >= kDbFailure) {
      v_->rollback = 1;
      v_->sync_failure = 2;
    }
  }
  if (v_->sync_failure == 0 && (v_->exit_flags & kExitPhaseOne) != 0) {
    if (!user_exit()) v_->sync_failure = 2;
    if (v_->sync_failure == 2) v_->rollback = 1;
  }
  if (v_->rollback == 2) v_->rollback = 0;
}

// The exit runs before the choice is made, so a missing exit (failure 1) turns a requested commit
// into a rollback. Likewise entry_request 0 with sync_failure 2 gives commit false, and the files
// receive kRollback.
void Syncpoint::phase_two(uint8_t entry_request) {
  if ((v_->exit_flags & kExitPhaseTwo) != 0 && !user_exit()) v_->sync_failure = 1;
  const bool commit = entry_request == 0 && v_->sync_failure == 0;
  if (commit && keep_decision_) {
    // The commit record stays for the prepared partners until they have heard the outcome.
    rfh::UnitRequest r;
    r.keep = 1;
    unit_op(rfh::kUnitCommit, &r);
  } else {
    files_->operation(commit ? rfh::kCommit : rfh::kRollback);
  }
  // Kept in a local and judged last, so the database participant is told the outcome even when the
  // files report a failure.
  const int32_t file_status = files_->status();
  if (vector_area(*v_)->database_participant == 1) {
    uint16_t result = 0;
    if (!db_participant(commit ? kDbCommit : kDbRollback, &result)) {
      // Not there: a failure, unless phase one already reported the unit of work rolled back.
      if (v_->sync_failure == 0) v_->sync_failure = 1;
    } else if (result >= kDbFailure) {
      v_->sync_failure = 1;
    }
  }
  if (file_status != 0) v_->sync_failure = 1;
}

void Syncpoint::databases(uint8_t entry_request) {
  const uint8_t kind = vector_area(*v_)->database_kind;
  if (kind == 1) {
    ImsRecord r{};
    std::memcpy(r.action, entry_request == 0 ? "COMMIT  " : "ROLLBACK", 8);
    int32_t rc = 0;
    LoadStatus st = call_by_name("XDB00IMS", &rc, &r);
    if (!st.ok()) {
      trace_missing("XDB00IMS");
      v_->sync_failure = 1;
    } else {
      last_ = rc;
    }
    return;
  }
  if (kind < 4 || kind > 8) return;
  vosk_proc start = v_->slots[static_cast<int>(Slot::Sqlgstrt)];
  vosk_proc call = v_->slots[static_cast<int>(Slot::Sqlgcall)];
  vosk_proc stop = v_->slots[static_cast<int>(Slot::Sqlgstop)];
  if (start == nullptr || call == nullptr || stop == nullptr) {
    trace_missing("SQLGCALL");
    v_->sync_failure = 1;
    return;
  }
  // The sign-on block carries no names or password: the engine has no users.
  uint8_t sign_on[kSignOnLength];
  std::memset(sign_on, ' ', sizeof sign_on);
  std::memcpy(sign_on, "OAAB", 4);
  std::memcpy(sign_on + 4, "ACBC", 4);
  sqlapi_sqlca sqlca{};
  last_ = reinterpret_cast<sqlapi_start_fn>(start)(sign_on, runtime_, &sqlca);
  // After a refused phase one entry_request is still 0 but rollback is 1: kind 4 then sends
  // SQLAPI_COMMIT and kind 6 SQLAPI_ROLLBACK.
  const bool commit = kind == 4 ? entry_request == 0 : v_->rollback == 0;
  last_ = reinterpret_cast<sqlapi_call_fn>(call)(commit ? SQLAPI_COMMIT : SQLAPI_ROLLBACK, 0, 0, 0,
                                                 runtime_);
  last_ = reinterpret_cast<sqlapi_stop_fn>(stop)(runtime_);
  if (sqlapi_sqlcode(&sqlca) != 0) v_->sync_failure = 1;
}

// Number 12 becomes the digits 0, 0, 1, 2, giving SP0012. The abend fields are filled before the
// send and stay set when KJXMSGSR is missing.
void Syncpoint::failure_report(uint16_t number) {
  msg::MsgBlock m{};
  std::memcpy(m.letters, "SP", 2);
  m.number[0] = static_cast<char>('0' + number / 1000 % 10);
  m.number[1] = static_cast<char>('0' + number / 100 % 10);
  m.number[2] = static_cast<char>('0' + number / 10 % 10);
  m.number[3] = static_cast<char>('0' + number % 10);
  std::memset(m.switches, ' ', sizeof m.switches);
  msg::switch_at(m, 0x09) = '1';
  msg::switch_at(m, 0x0b) = '1';
  v_->abend_message = number;
  std::memcpy(v_->abend_code, "EXIF", 4);
  v_->abend_status = kAbendSystem;
  auto send = reinterpret_cast<int32_t (*)(msg::MsgBlock*)>(v_->slots[static_cast<int>(Slot::Msgsr)]);
  if (send != nullptr) {
    last_ = send(&m);
  } else {
    trace_missing("KJXMSGSR");
  }
  std::memset(v_->pc.transaction, 0xFF, 4);
  bms_syncpoint();
}

// A refused commit gets response 82 and message 11. Failure 1 leaves the response alone and gives
// message 13 for a rollback request, 10 otherwise.
void Syncpoint::report(uint8_t entry_request) {
  vosk_eib* eib = v_->eib;
  if (entry_request == 0 && v_->sync_failure == 2) {
    eib->eibrcode[0] = 1;
    set_eib_resp(eib, kRolledBack);
    failure_report(11);
  } else if (v_->sync_failure == 1) {
    uint8_t ab[8];
    std::memcpy(ab, eib->eibtrmid, 4);
    std::memcpy(ab + 4, eib->eibtrnid, 4);
    trace(0x02, kKindError, ab);
    failure_report(entry_request == 1 ? 13 : 10);
  }
}

int32_t Syncpoint::take() {
  RegionArea* area = vector_area(*v_);
  if (area == nullptr) return 1;
  uint8_t ab[8];
  std::memcpy(ab, "SYNC", 4);
  ab[4] = v_->task_end_sync;
  ab[5] = v_->rollback;
  ab[6] = area->syncpoint_traced;
  ab[7] = v_->ebcdic;
  trace(0x00, kKindEntry, ab);

  // Both values are read now because later steps change them: phase_one() rewrites rollback, and
  // task_end_sync is reset near the end.
  const uint8_t entry_request = v_->rollback;
  const bool task_end = v_->task_end_sync == 1;
  v_->sync_failure = 0;
  flows_.clear();
  keep_decision_ = false;
  legacy_exit_ = false;
  if (entry_request == 0) phase_one(entry_request);
  // With partner regions the partners prepare and one decides before anything commits here.
  std::vector<ConversationBlock*> mirrors;
  if (entry_request == 0 && v_->rollback == 0) mirrors = mirror_conversations();
  if (!mirrors.empty()) {
    with_partners(mirrors);
  } else {
    phase_two(entry_request);
  }

  // Partner systems, then the databases, then the report.
  conversations();
  databases(entry_request);
  report(entry_request);
  bms_syncpoint();

  file_entries(task_end);
  task_storage(task_end);

  if (area->database_participant == 1) {
    uint16_t result = 0;
    db_participant(kDbEndOfSyncpoint, &result);
  }
  v_->task_end_sync = 0;
  vosk_eib* eib = v_->eib;
  std::memcpy(ab, "SY", 2);
  ab[2] = eib->eibresp[3];
  ab[3] = 'C';
  std::memcpy(ab + 4, eib->eibrcode, 4);
  trace(0x01, kKindExit, ab);
  // This is the result of whichever call stored last_ most recently, not a verdict on the unit of
  // work; that is in sync_failure and the response.
  return last_;
}

int32_t Syncpoint::report_failure_12() {
  failure_report(12);
  bms_syncpoint();
  return last_;
}

}  // namespace qrv
