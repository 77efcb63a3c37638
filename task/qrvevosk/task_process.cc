/*
 * Drives a task process through its life: a start-up program, a loop that runs one task after
 * another, and a shutdown program. run_region_life sets the order. A general cycle closes the
 * previous task with a syncpoint, asks the region for work, resets the records and starts the
 * transaction, whose programs run_programs chains until the task ends. The steps share the exec
 * vector, the EIB, the terminal block and the process control block, and task_state_ carries one
 * task's outcome into the next syncpoint's rollback flag. Command services are called through
 * vector slots, and an empty slot is traced and skipped.
 */
#include "task/qrvevosk/task_process.h"

#include <cstring>

#include "global/lock.h"
#include "global/storage.h"
#include "global/trace.h"
#include "global/calls/database_request.h"
#include "global/calls/msgblock.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "global/records/schedule_request.h"
#include "task/records/dispatcher.h"
#include "task/records/eib_fields.h"
#include "task/records/levels.h"
#include "task/records/task_services.h"

namespace qrv {

namespace {

constexpr uint8_t kTraceTask = 0x40;
constexpr uint8_t kTypeSchedule = 0xF6;
constexpr uint8_t kTypeParticipant = 0xB8;
constexpr uint8_t kClassWorkArea = 0xA4;
// Responses to request 3 that bring work: 0 leads to the terminal task start, 10 to the element in
// pending_element. Any other value ends the loop in general_cycle.
constexpr uint8_t kRespWork = 0;
constexpr uint8_t kRespElement = 10;

// The task process's fields of its process control block.
constexpr std::size_t kPcbTerminalName = 0x0c;   // 8
constexpr std::size_t kPcbTerminalState = 0x17;
// Written with store_le32, unlike the words put into trace entries, which are big-endian.
constexpr std::size_t kPcbStartTime = 0x1c;      // 4, machine order
constexpr std::size_t kPcbTaskCounter = 0x20;    // 4, machine order
// The id (0x24 to 0x27) and the transaction (0x28 to 0x2b) must stay adjacent: the cycles clear
// both with one 8-byte memset starting here.
constexpr std::size_t kPcbTerminalId = 0x24;     // 4
constexpr std::size_t kPcbTransaction = 0x28;    // 4
constexpr std::size_t kPcbPriority = 0x2d;

// Stops at the first blank or NUL, or at the full width when there is neither: "AB  " with width 4
// gives "AB", "TST1" gives "TST1".
void copy_upto_blank(std::string* out, const char* field, std::size_t width) {
  std::size_t n = 0;
  while (n < width && field[n] != ' ' && field[n] != '\0') ++n;
  out->assign(field, n);
}

}  // namespace

// Copies the pointers, not the records, so the records must outlive this object. task_state_
// starts as normal, so the first cycle asks for no rollback.
TaskProcess::TaskProcess(const TaskRecords& r) : r_(r) {}

// Null while the request block has no control block; callers test the result before they write.
uint8_t* TaskProcess::pcb_bytes() const {
  return reinterpret_cast<uint8_t*>(r_.block->pcb);
}

// Entries are dropped while request tracing is off, unless `always` is set, as it is for missing
// slots and unknown elements. Without an area or a trace entry point nothing is written at all.
void TaskProcess::trace(uint8_t point, uint8_t kind, const void* ab8, bool always) {
  RegionArea* area = r_.anchor->area;
  if (area == nullptr || r_.anchor->kj_trace == nullptr) return;
  if (!always && area->request_trace != 1) return;
  TraceEntry e = make_trace(kTraceTask, point, kind, ab8);
  r_.anchor->kj_trace(&e);
}

// Packs two words into the 8 data bytes, high byte first: a = 0x12 gives 00 00 00 12.
void TaskProcess::trace(uint8_t point, uint8_t kind, uint32_t a, uint32_t b) {
  uint8_t ab[8];
  store_be32(ab, a);
  store_be32(ab + 4, b);
  trace(point, kind, ab);
}

// An empty slot is never called: the attempt is traced.
void TaskProcess::trace_missing(const char* what) {
  trace(0x0f, kKindError, TraceText(what).bytes, true);
}

// An empty slot also gives 0, so the return value can't tell a missing service from a successful
// one. last_rc_ then keeps the code of the call before.
int32_t TaskProcess::call_noarg(Slot s, const char* name) {
  auto entry = reinterpret_cast<int32_t (*)()>(r_.v->slots[static_cast<int>(s)]);
  if (entry == nullptr) {
    trace_missing(name);
    return 0;
  }
  last_rc_ = entry();
  return last_rc_;
}

// The remote terminal service; without it the accept or route failed (EIBRESP 1).
void TaskProcess::call_62srv() {
  if (slot<Slot::Srv62>(*r_.v) == nullptr) {
    trace_missing("KJX62SRV");
    set_eib_resp(r_.eib, 1);
    return;
  }
  call_noarg(Slot::Srv62, "KJX62SRV");
}

// An inbound conversation accepted by the remote terminal service, which may choose the
// task's start code (a routed attach names "S " or "TD").
void TaskProcess::accept_conversation() {
  // Zeroed first so that a non-zero byte after the call can only mean that the service chose a
  // code.
  std::memset(r_.v->pc.start_code, 0, 2);
  call_62srv();
  start_code_given_ = r_.v->pc.start_code[0] != 0;
}

// `id6` is two letters and four digits. The switches follow at block offset 6, which is why
// callers index them as offset minus 6.
void TaskProcess::send_message(const char* id6, const char* switches10, const char* destination4,
                               const std::vector<std::string>& inserts) {
  msg::MsgBlock m{};
  std::memcpy(m.letters, id6, 2);
  std::memcpy(m.number, id6 + 2, 4);
  std::memcpy(m.switches, switches10, 10);
  // The destination overlays the last four switch bytes (6 to 9), so callers' own switches must
  // stay within the first six.
  if (destination4 != nullptr) std::memcpy(m.switches + 6, destination4, 4);
  char areas[16][msg::kInsertSize];
  // At most 16 inserts are passed on; further ones are dropped, and a long one is cut to leave
  // room for its NUL.
  std::size_t n = inserts.size() < 16 ? inserts.size() : 16;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t len = inserts[i].size() < msg::kInsertSize - 1 ? inserts[i].size() : msg::kInsertSize - 1;
    std::memcpy(areas[i], inserts[i].data(), len);
    areas[i][len] = '\0';
    // Points into this call's stack, so the block is valid only until the send returns.
    m.inserts[i] = areas[i];
  }
  store_be16(m.insert_count, static_cast<uint16_t>(n));
  auto send = reinterpret_cast<int32_t (*)(msg::MsgBlock*)>(r_.v->slots[static_cast<int>(Slot::Msgsr)]);
  if (send == nullptr) {
    trace_missing("KJXMSGSR");
    return;
  }
  last_rc_ = send(&m);
}

// Whether the work is committed or backed out is decided by v.rollback, which the task cycles set
// from task_state_ just before they call this.
void TaskProcess::syncpoint() {
  trace(0x40, kKindEvent, TraceText("SYNC").bytes);
  r_.v->task_end_sync = 1;
  auto sync = slot<Slot::Syncp>(*r_.v);
  if (sync == nullptr) {
    trace_missing("KJXSYNCP");
    return;
  }
  last_rc_ = sync(nullptr);
}

// A null name or transaction leaves the field as it stands: scheduled_start has already put the id
// into pc.transaction and passes null for both.
void TaskProcess::lookup(uint8_t function, const char* name8, const char* transaction4) {
  ProgramControlRequest& pc = r_.v->pc;
  pc.function = function;
  if (name8 != nullptr) std::memcpy(pc.name, name8, 8);
  if (transaction4 != nullptr) std::memcpy(pc.transaction, transaction4, 4);
  pc.kind = 0;
  // Preset to the failing answer, so an empty KJXPCPVR slot reads as "not defined" and no entry of
  // an earlier lookup survives.
  pc.result = kPcNotDefined;
  pc.remote = kPcNone;
  pc.entry = nullptr;
  pc.transaction_def = nullptr;
  pc.program_def = nullptr;
  call_noarg(Slot::Pcpvr, "KJXPCPVR");
}

// The state is compared and changed under the area lock, so another process can't move the region
// on between the two. If the lock isn't obtained, the state stays as it was.
void TaskProcess::set_region_state(uint8_t state, bool only_from_starting) {
  RegionArea* area = r_.anchor->area;
  if (lock_area() != 0) return;
  if (!only_from_starting || area->region_state == kStateStarting) change_region_state(area, state);
  unlock_area();
}

// The whole block is overwritten, the pending element pointer included; a caller that still needs
// it saves it first. The user area is attached again afterwards.
void TaskProcess::clear_terminal() {
  TerminalBlock* t = r_.terminal;
  *t = TerminalBlock{};
  t->extra_data = r_.user_area;
  t->extra_capacity = kUserAreaLength;
}

void TaskProcess::pcb_from_terminal() {
  uint8_t* p = pcb_bytes();
  if (p == nullptr) return;
  std::memcpy(p + kPcbTerminalName, r_.terminal->image + TerminalBlock::kName, 8);
  std::memcpy(p + kPcbTerminalId, r_.terminal->image + TerminalBlock::kTerminalId, 4);
  p[kPcbTerminalState] = r_.terminal->state();
}

// Sets the defaults that later steps override: start code "TD", a transaction id of zeros, no area
// for the first program. It must run before start_codes, or it would wipe the code chosen there.
void TaskProcess::task_init() {
  uint8_t ab[8] = {};
  if (uint8_t* p = pcb_bytes()) std::memcpy(ab, p + kPcbTerminalId, 4);
  uintptr_t pending = reinterpret_cast<uintptr_t>(r_.terminal->pending_element);
  store_be32(ab + 4, static_cast<uint32_t>(pending));
  trace(0x20, kKindData, ab);
  ExecVector& v = *r_.v;
  v.map_position = 0;
  v.pc.disconnect = 0;
  std::memcpy(v.pc.start_code, "TD", 2);
  std::memset(v.pc.transaction, 0, 4);
  r_.base_record->next_area = nullptr;
  v.schedule_element = nullptr;
  // run_programs loops only in this state, so a step that fails before it can stop the programs by
  // changing the state.
  task_state_ = kTaskRuns;
}

// Clears what a task leaves in the vector, the EIB and the base record. pc is not touched here;
// task_init and lookup set its fields.
void TaskProcess::task_reset(uint32_t task_number) {
  ExecVector& v = *r_.v;
  vosk_eib* eib = r_.eib;
  std::memset(eib, 0, sizeof *eib);
  set_eib_task_number(eib, task_number);
  v.task_number = task_number;
  // One clock reading serves both the EIB and the control block, so the two times agree.
  const LocalTime now = local_now();
  set_eib_date_time(eib, now);
  if (uint8_t* p = pcb_bytes()) {
    store_le32(p + kPcbStartTime, time_of_day_hhmmsshh(now));
    store_le32(p + kPcbTaskCounter, load_le32(p + kPcbTaskCounter) + 1);
  }
  v.retrieved_length = 0;
  v.retrieved = nullptr;
  std::memset(v.first_abend, ' ', 4);
  reset_kept_storage(&v);
  // The previous task's levels went with its storage: the stack starts again at the base.
  build_base(r_.base, *v.template_level, r_.base_record);
  reset_stack(&v, r_.base);
  std::memset(r_.base_record, 0, sizeof *r_.base_record);
  v.twa = nullptr;
  v.twa_length = 0;
  v.abend_status = kAbendNone;
  // Blank, not zero: task_end reads the code up to the first blank and trims the condition name,
  // so a task without an abend yields empty inserts.
  std::memset(v.abend_code, ' ', 4);
  std::memset(v.condition_name, ' ', sizeof v.condition_name);
}

// The first choice sets the code by the element's kind and options; the protected option then
// overrides it. With both start data and protected set, the data is retrieved under "SD", then the
// code becomes "S " and KJXICPDL is called.
void TaskProcess::start_codes(const uint8_t* e) {
  ExecVector& v = *r_.v;
  const uint8_t options = e[offsetof(ScheduleRequest, options)];
  if (e[offsetof(ScheduleRequest, kind)] == kScheduleTrigger) {
    std::memcpy(v.pc.start_code, "QD", 2);
  } else if ((options & kOptionStartData) != 0) {
    std::memcpy(v.pc.start_code, "SD", 2);
    std::memcpy(v.request_id, e + offsetof(ScheduleRequest, request_id), 8);
    // The data of a protected start was written to the recoverable file.
    v.protected_start = (options & kOptionProtected) != 0 ? 1 : 0;
    call_noarg(Slot::Icret, "KJXICRET");
  } else {
    std::memcpy(v.pc.start_code, "S ", 2);
  }
  if ((options & kOptionProtected) != 0) {
    std::memcpy(v.pc.start_code, "S ", 2);
    std::memcpy(v.request_id, e + offsetof(ScheduleRequest, request_id), 8);
    // Comes after the retrieval, which would otherwise look for data whose request has already
    // been handled here.
    call_noarg(Slot::Icpdl, "KJXICPDL");
  }
}

// No definition or a length of 0 means no area and no error. When storage can't be had the state
// becomes abnormal, so run_programs starts nothing and task_end reports the task.
void TaskProcess::transaction_work_area() {
  ExecVector& v = *r_.v;
  v.twa = nullptr;
  v.twa_length = v.transaction_def != nullptr ? v.transaction_def->twa_length.get() : 0;
  if (v.twa_length == 0) return;
  void* twa = v.services != nullptr ? v.services->storage_get(v.twa_length, kClassWorkArea) : nullptr;
  if (twa == nullptr) {
    task_state_ = kTaskAbnormal;
    set_eib_resp(r_.eib, 1);
    v.twa_length = 0;
    return;
  }
  std::memset(twa, 0, v.twa_length);
  v.twa = twa;
}

// Starts from the entry lookup left in pc. Each pass calls one program and then reads the action
// word and next entry in the base record to continue, finish or fail.
void TaskProcess::run_programs() {
  ExecVector& v = *r_.v;
  vosk_control* base = r_.base_record;
  v.entry = v.pc.entry;
  std::memcpy(v.program, v.pc.name, 8);
  set_module_path(v.module_file, module_path(v.pc.module_file));
  std::memcpy(v.starting, v.pc.name, 8);
  base->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
  while (task_state_ == kTaskRuns) {
    // Take the next entry and clear it with the action word: a program that returns
    // without a command then ends the task instead of running again.
    auto entry = reinterpret_cast<vosk_program_fn>(base->next_entry);
    base->next_entry = nullptr;
    vosk_set_be16(base->action, 0);
    if (entry == nullptr) {
      task_state_ = kTaskAbnormal;
      break;
    }
    // Read again on each pass, so that a name put into `starting` by a transfer of control is the
    // one traced for the next program.
    std::memcpy(v.program, v.starting, 8);
    trace(0x30, kKindData, v.program);
    trace(0x31, kKindData, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(
                               vosk_be16(r_.eib->eibcalen)))),
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base->next_area)));
    last_rc_ = entry(r_.eib, base->next_area);
    call_noarg(Slot::Linkx, "KJXLINKX");
    // The request is moved into a member and cleared in the vector, so one disconnect isn't seen
    // again after the next program.
    if (v.pc.disconnect == 1) {
      disconnect_ = true;
      v.pc.disconnect = 0;
      // The unsigned literals select the two-word overload; plain zeros would also convert to a
      // pointer and a bool, and the call would be ambiguous.
      trace(0x32, kKindEvent, 0u, 0u);
    }
    trace(0x38, kKindData, v.program);
    uint8_t ab[8];
    std::memcpy(ab, r_.eib->eibresp, 4);
    std::memcpy(ab + 4, r_.eib->eibrcode, 4);
    trace(0x39, kKindData, ab);
    trace(0x33, kKindData, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r_.terminal->comm_area)),
          r_.terminal->comm_length);
    const uint16_t action = vosk_be16(base->action);
    if (action == VOSK_ACTION_CONTINUE) {
      task_state_ = kTaskNormal;
    } else if (action == VOSK_ACTION_NEXT && base->next_entry != nullptr) {
      // Reached only with a next entry present. The state still says "runs", so the loop goes
      // round; a NEXT action without an entry falls to the abnormal branch.
      std::memcpy(v.pc.start_code, "U ", 2);
    } else {
      task_state_ = kTaskAbnormal;
    }
  }
}

// Reports a task that didn't end normally: trace, dump if wanted, message. task_state_ stays
// abnormal afterwards, because the next syncpoint takes its rollback from it.
void TaskProcess::task_end() {
  if (task_state_ == kTaskNormal) return;
  ExecVector& v = *r_.v;
  vosk_eib* eib = r_.eib;
  uint8_t ab[8];
  std::memcpy(ab, eib->eibresp, 4);
  std::memcpy(ab + 4, eib->eibrcode, 4);
  trace(0x2f, kKindEvent, ab);
  GlobalRequestAnchor* anchor = r_.anchor;
  if (v.pc.dump_wanted == 1 && anchor->kj_dump != nullptr) {
    std::memcpy(anchor->dump_code, v.abend_code, 4);
    std::memset(anchor->dump_code + 4, ' ', 4);
    std::memcpy(anchor->dump_caller, eib->eibtrmid, 4);
    std::memcpy(anchor->dump_caller + 4, eib->eibtrnid, 4);
    std::memset(anchor->dump_options + 3, 0, 8);  // +0x85 to +0x8c
    last_rc_ = anchor->kj_dump();
  }
  char switches[10];
  task_message_switches(switches);
  char id[6];
  std::memcpy(id, "KC0001", 6);
  // With EIBRESP 9999 the abend names its own message; otherwise KC0001 is sent.
  if (eib_resp(eib) == 9999) {
    std::memcpy(id, v.abend_component, 2);
    const uint16_t n = v.abend_message;
    // Takes the digits from the thousands down: 1013 gives 1, 0, 1, 3, so component "CS" makes
    // "CS1013". Smaller numbers get leading zeros.
    for (int i = 0, d = 1000; i < 4; ++i, d /= 10) id[2 + i] = static_cast<char>('0' + n / d % 10);
  }
  std::string tran, code, condition;
  copy_upto_blank(&tran, eib->eibtrnid, 4);
  copy_upto_blank(&code, v.abend_code, 4);
  // Trailing blanks and NULs are trimmed. "USER ABEND" becomes " (USER ABEND)", while a blank name
  // leaves the insert empty, without brackets.
  std::size_t n = sizeof v.condition_name;
  while (n > 0 && (v.condition_name[n - 1] == ' ' || v.condition_name[n - 1] == '\0')) --n;
  if (n > 0) condition = " (" + std::string(v.condition_name, n) + ")";
  send_message(id, switches, "CSMT", {tran, code, condition});
  // Done after the message, which uses the code.
  std::memset(v.abend_code, ' ', 4);
  v.abend_status = kAbendNone;
}

void TaskProcess::terminate_modules() {
  ExecVector& v = *r_.v;
  // Only a registered server has anything open.
  if (slot<Slot::Tstdc>(v) == nullptr) return;
  // The caller's function byte is saved and put back, since the module reads its request from the
  // same vector.
  const uint8_t function = v.pc.function;
  v.pc.function = kTerminationCall;
  int32_t rc = 0;
  if (!call_by_name("QRVETSTD", &rc, r_.v).ok()) trace_missing("QRVETSTD");
  v.pc.function = function;
}

// True also when there is nothing to attach (no area, or a kind outside the range);
// database_attached_ tells the two cases apart for detach_database.
bool TaskProcess::attach_database() {
  const RegionArea* area = r_.anchor->area;
  if (area == nullptr || area->database_kind < kDatabaseKindFirst ||
      area->database_kind > kDatabaseKindLast) {
    return true;
  }
  DatabaseRequest request{};
  request.function = kDatabaseStart;
  std::memset(request.name, ' ', sizeof request.name);
  std::string name;
  if (const char* stored = area->database_name.get()) {
    // The length is bounded by the request's field, so a stored name that fills it needs no NUL
    // and the copy below can't overrun.
    name.assign(stored, strnlen(stored, sizeof request.name));
  }
  std::memcpy(request.name, name.data(), name.size());
  int32_t rc = 0;
  LoadStatus st = call_by_name("QRVOS2DM", &rc, &request, r_.v);
  // A module that can't be called reports its load status in place of a database result, so KC0006
  // carries a number either way.
  const int32_t result = st.ok() ? database_result(request) : static_cast<int32_t>(st.code);
  if (result == 0) {
    database_attached_ = true;
    return true;
  }
  char switches[10];
  std::memset(switches, ' ', sizeof switches);
  switches[msg::kSwitchLog - 6] = '1';
  switches[msg::kSwitchConsole - 6] = '1';
  send_message("KC0006", switches, nullptr, {name, std::to_string(result)});
  // The first task process of a starting region: no start-up phase can run, and the others
  // wait for it (as when the program list table program is missing).
  set_region_state(kStateEnded, true);
  return false;
}

void TaskProcess::detach_database() {
  if (!database_attached_) return;
  DatabaseRequest request{};
  request.function = kDatabaseStop;
  int32_t rc = 0;
  if (!call_by_name("QRVOS2DM", &rc, &request, r_.v).ok()) trace_missing("QRVOS2DM");
  // Dropped even if the module couldn't be called, so a second call does nothing.
  database_attached_ = false;
}

// Runs qrvzplt as a task under the given id. True means that the program was found, not that it
// ended well; the outcome is in task_state_, and the syncpoint is left to the caller.
bool TaskProcess::plt_task(const char* transaction) {
  ExecVector& v = *r_.v;
  char name[8];
  set_text(name, 8, "qrvzplt");
  vosk_set_be16(r_.eib->eibcalen, 0);
  v.start_kind = kStartFirst;
  set_eib_date_time(r_.eib, local_now());
  // Looked up before task_init, which leaves the entry and name found in pc alone for
  // run_programs.
  lookup(kPcProgram, name, nullptr);
  if (v.pc.result != kPcFound) return false;
  task_init();
  std::memcpy(r_.eib->eibtrnid, transaction, 4);
  pcb_from_terminal();
  if (uint8_t* p = pcb_bytes()) std::memcpy(p + kPcbTransaction, transaction, 4);
  v.start_kind = kStartFirst;
  v.keeping = 0;
  std::memset(r_.anchor->security, 0, sizeof r_.anchor->security);
  v.twa_length = 0;
  run_programs();
  task_end();
  return true;
}

// The switches of a task's own message (an abend, a transaction not defined): to CSMT, and
// to the task's terminal when it has one that shows text: a terminal of the front end (state
// 2, as the terminal initialiser sets it), a started in-process terminal (3) or a terminal
// of another region (5).
void TaskProcess::task_message_switches(char switches10[10]) const {
  std::memset(switches10, ' ', 10);
  switches10[0x0a - 6] = '1';
  const uint8_t ts = r_.terminal->state();
  if (ts == 2 || ts == 3 || ts == 5) switches10[0x0b - 6] = '1';
}

// Takes the id from pc, not the EIB, because scheduled_start fills EIBTRNID only once the program
// is found.
void TaskProcess::not_defined_message() {
  ExecVector& v = *r_.v;
  char switches[10];
  task_message_switches(switches);
  std::string insert;
  // An unknown transaction gives KC0000 with its id. One that is defined but has no usable program
  // gives PC0000 with the program name, such as "NOPROG".
  if (v.pc.result == kPcNotDefined && v.pc.remote == kPcNone) {
    copy_upto_blank(&insert, v.pc.transaction, 4);
    send_message("KC0000", switches, "CSMT", {insert});
  } else {
    if (v.pc.transaction_def != nullptr) copy_upto_blank(&insert, v.pc.transaction_def->program, 8);
    send_message("PC0000", switches, "CSMT", {insert});
  }
  // A refusal changed nothing that needs backing out, so the next syncpoint isn't a rollback.
  task_state_ = kTaskNormal;
}

// Turns a handed-over element into a task: codes and ids from the element, program from lookup,
// then work area, programs and end. Without an element the id remains zeros for the lookup.
void TaskProcess::scheduled_start() {
  ExecVector& v = *r_.v;
  task_init();
  auto* e = static_cast<uint8_t*>(r_.terminal->pending_element);
  uint8_t kind = 0;
  if (e == nullptr) {
    clear_terminal();
  } else {
    v.schedule_element = reinterpret_cast<ElementHeader*>(e);
    std::memcpy(v.pc.transaction, e + offsetof(ScheduleRequest, transaction), 4);
    std::memcpy(r_.eib->eibreqid, e + offsetof(ScheduleRequest, request_id), 8);
    start_codes(e);
    kind = e[offsetof(ScheduleRequest, kind)];
    uint8_t ab[8] = {};
    std::memcpy(ab, e + 8, 4);
    ab[6] = kind;
    ab[7] = e[offsetof(ScheduleRequest, options)];
    trace(0x21, kKindData, ab);
    // Saved before clear_terminal wipes the block. The element itself stays readable, and its
    // terminal id is still used further down.
    void* next = pending_next(e);
    clear_terminal();
    r_.terminal->pending_element = next;
    // A stop element ends the loop here, before any lookup, so its transaction id doesn't matter.
    if (kind == kScheduleStop) {
      end_of_loop_ = true;
      return;
    }
  }
  lookup(kPcTransactionProgram, nullptr, nullptr);
  uint8_t ab[8] = {};
  std::memcpy(ab, v.pc.transaction, 4);
  ab[4] = v.pc.result;
  ab[6] = v.pc.remote;
  ab[7] = v.pc.kind;
  trace(0x23, kKindData, ab);
  trace(0x24, kKindData, v.pc.name);
  if (v.pc.result == kPcNotDefined || v.pc.result == kPcNoModule || v.pc.entry == nullptr) {
    not_defined_message();
    return;
  }
  if (e != nullptr && kind == kScheduleTrigger) {
    // Must follow clear_terminal, which would erase the id, and precede pcb_from_terminal, which
    // copies id and state to the control block.
    r_.terminal->set_terminal_id(reinterpret_cast<const char*>(e) + offsetof(ScheduleRequest, terminal));
    std::memcpy(r_.eib->eibtrmid, e + offsetof(ScheduleRequest, terminal), 4);
    r_.terminal->set_state(6);
  }
  pcb_from_terminal();
  std::memcpy(r_.eib->eibtrnid, v.pc.transaction, 4);
  uint8_t* p = pcb_bytes();
  if (p != nullptr) std::memcpy(p + kPcbTransaction, v.pc.transaction, 4);
  v.transaction_def = v.pc.transaction_def;
  v.program_def = v.pc.program_def;
  v.start_kind = kStartFirst;
  v.keeping = v.pc.kind == 0 && v.pc.program_def != nullptr && v.pc.program_def->reentrant == 1 ? 1 : 0;
  std::memset(r_.anchor->security, 0, sizeof r_.anchor->security);
  if (p != nullptr && v.transaction_def != nullptr) {
    p[kPcbPriority] = static_cast<uint8_t>(v.transaction_def->priority + r_.terminal->image[0x2e] +
                                           r_.terminal->image[0x2f]);
  }
  transaction_work_area();
  run_programs();
  task_end();
}

// A task is closed at the top of the following cycle, not at its own end, so its syncpoint is done
// before the process asks for more work.
void TaskProcess::general_cycle() {
  ExecVector& v = *r_.v;
  v.rollback = task_state_ == kTaskAbnormal ? 1 : 0;
  syncpoint();
  // While the process waits for work, its control block shows no terminal and no transaction.
  if (uint8_t* p = pcb_bytes()) std::memset(p + kPcbTerminalId, 0, 8);
  GlobalRequestBlock* block = r_.block;
  block->request = 3;
  block->subcode = 0;
  last_rc_ = r_.anchor->kj_greq(block);
  uint8_t ab[8] = {block->state, block->requester_class, block->own_byte, 0};
  std::memcpy(ab + 4, block->reserved_18, 4);
  // The two swaps reverse the four copied bytes: 01 02 03 04 is traced as 04 03 02 01.
  std::swap(ab[4], ab[7]);
  std::swap(ab[5], ab[6]);
  trace(0x0e, kKindEvent, ab);
  task_reset(block->task_number);
  if ((v.exit_flags & 0x80) != 0) {
    uint8_t eab[8];
    std::memcpy(eab, &v.slots[static_cast<int>(Slot::UserExit)], 4);
    std::memcpy(eab + 4, &v.exit_flags, 4);
    trace(0x05, kKindEntry, eab);
    // Called after the reset, so the exit sees the new task's number and a clean EIB.
    call_noarg(Slot::UserExit, "USEREXIT");
    trace(0x06, kKindExit, eab);
  }
  if (block->response == kRespWork) {
    terminal_task_start();
    return;
  }
  if (block->response != kRespElement) {
    end_of_loop_ = true;
    return;
  }
  auto* e = static_cast<uint8_t*>(r_.terminal->pending_element);
  // Clears the image but must keep pending_element, which scheduled_start reads again from the
  // terminal block.
  r_.terminal->clear_image();
  if (e == nullptr) {
    task_state_ = kTaskNormal;
    return;
  }
  if (e[0] == kTypeSchedule && e[offsetof(ScheduleRequest, kind)] == kScheduleAttach) {
    std::memcpy(v.remote_transaction, e + 8, 4);
    std::memcpy(v.partner, e + 0x24, 8);
    v.request_62 = e[offsetof(ScheduleRequest, options)] == 1 ? 3 : 1;
    accept_conversation();
    if (eib_resp(r_.eib) != 0) {
      task_state_ = kTaskAbnormal;
      return;
    }
    r_.terminal->pending_element = nullptr;
    terminal_task_start();
  } else if (e[0] == kTypeSchedule) {
    scheduled_start();
  } else if (e[0] == kTypeParticipant) {
    // The queue moves past the element before it is dispatched.
    r_.terminal->pending_element = pending_next(e);
    last_rc_ = dispatch_participant(&v, e);
    task_state_ = kTaskNormal;
  } else {
    r_.terminal->pending_element = pending_next(e);
    // An element of unknown type is traced even with tracing off and dropped, so the loop goes on.
    trace(0xED, 15, e, true);
    task_state_ = kTaskNormal;
  }
}

// Serves one conversation and ends the loop. No later cycle will close this task, so it runs a
// second syncpoint itself.
void TaskProcess::single_conversation_cycle() {
  ExecVector& v = *r_.v;
  v.rollback = task_state_ == kTaskAbnormal ? 1 : 0;
  syncpoint();
  if (uint8_t* p = pcb_bytes()) std::memset(p + kPcbTerminalId, 0, 8);
  task_reset(r_.block->task_number);
  r_.block->requester_class = kClassTaskProcess;
  v.request_62 = 1;
  accept_conversation();
  if (eib_resp(r_.eib) == 0) {
    terminal_task_start();
  } else {
    task_state_ = kTaskAbnormal;
  }
  v.rollback = task_state_ == kTaskAbnormal ? 1 : 0;
  syncpoint();
  end_of_loop_ = true;
  r_.terminal->set_state(0);
}

// Returns 1 if the start-up program is missing, else 0. An abended start-up doesn't stop the
// process: the state stays abnormal and the first cycle rolls it back.
int32_t TaskProcess::run_region_life(uint8_t connect_response) {
  ExecVector& v = *r_.v;
  syncpoint();
  // Start-up phase.
  const char* phase = connect_response == 11 ? "PIP1" : "PIP2";
  task_reset(r_.block->task_number);
  if (!plt_task(phase)) {
    set_region_state(kStateEnded, false);
    char switches[10];
    std::memset(switches, ' ', sizeof switches);
    switches[7 - 6] = '1';
    switches[9 - 6] = '1';
    send_message("KC0002", switches, nullptr, {});
    return 1;
  }
  // Response 11 marks the "PIP1" run, after which a region still starting becomes running. A
  // region that was ended meanwhile is left ended.
  if (connect_response == 11) set_region_state(kStateRunning, true);
  // Transaction loop.
  while (!end_of_loop_) {
    if (r_.block->requester_class == kClassSingleTransaction) {
      single_conversation_cycle();
    } else {
      general_cycle();
    }
  }
  // Shutdown phase: an abended "SDP2" is never committed.
  if (r_.anchor->area->region_state != kStateEnded && r_.anchor->run_mode != 4) {
    task_reset(r_.block->task_number);
    if (plt_task("SDP2")) {
      v.rollback = task_state_ == kTaskAbnormal ? 1 : 0;
      syncpoint();
    }
  }
  return 0;
}

}  // namespace qrv
