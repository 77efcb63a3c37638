/*
 * Runs tasks inside a test process: it attaches to the global request services, connects, builds
 * the level stack, lets the loaded modules' entries work on the exec vector and then calls
 * programs in a loop. The constructor stops at the first failure and leaves a text in error_, so
 * ok() must hold before a task is started. A run goes from start_task through request, which looks
 * the program up, to run_programs, which follows transfers through the task base record. The exec
 * vector is the state these steps share.
 */
#include "task/testing/harness.h"

#include <array>
#include <cstring>
#include <utility>

#include "global/greq/greq.h"
#include "global/process_state.h"
#include "global/records/file_definition.h"
#include "global/services.h"
#include "global/storage.h"
#include "global/tmp/tmp_service.h"
#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"
#include "task/records/eib_fields.h"
#include "task/records/levels.h"
#include "task/records/task_services.h"
#include "task/testing/driver.h"

namespace qrv {
namespace {

TaskHarness* g_current = nullptr;

// Callers copy a fixed 8 or 4 bytes out of the result, so it must be exactly eight characters:
// "PROGA" gets three blanks, a longer name is cut.
std::string key8(const std::string& s) {
  std::string k = s.substr(0, 8);
  k.resize(8, ' ');
  return k;
}

}  // namespace

TaskHarness* current_harness() { return g_current; }

namespace {

// Counts requests down; the one at 0 fails (once).
bool fails(int* countdown) { return *countdown >= 0 && (*countdown)-- == 0; }

// Reads and writes share one countdown, while open and close pass straight through. The transfer
// that fails never reaches the real files, so no data moves.
class FaultingFiles final : public VirtualFiles {
 public:
  explicit FaultingFiles(VirtualFiles* real) : real_(real) {}
  uint16_t open(uint16_t* handle) override { return real_->open(handle); }
  uint16_t read(uint16_t h, uint64_t offset, void* out, uint32_t length) override {
    return fails(&countdown_) ? kVfNoSpace : real_->read(h, offset, out, length);
  }
  uint16_t write(uint16_t h, uint64_t offset, const void* data, uint32_t length) override {
    return fails(&countdown_) ? kVfNoSpace : real_->write(h, offset, data, length);
  }
  uint16_t close(uint16_t h) override { return real_->close(h); }
  // With 2, two transfers pass and the third fails; the count then rests at -1, which fails none.
  int countdown_ = -1;

 private:
  VirtualFiles* real_;
};

}  // namespace

// The services of qrveuser with task storage and virtual files that fail on request.
class TaskHarness::FaultingServices final : public TaskServices {
 public:
  explicit FaultingServices(TaskServices* real) : real_(real), files_(&real->files()) {}
  void* storage_get(uint32_t length, uint8_t cls) override {
    return fails(&countdown_) ? nullptr : real_->storage_get(length, cls);
  }
  int storage_free(void* data) override { return real_->storage_free(data); }
  VirtualFiles& files() override { return files_; }
  ProgramModules& modules() override { return real_->modules(); }
  TaskServices* real_;
  int countdown_ = -1;
  FaultingFiles files_;
};

// The first call wraps the services the vector holds at that moment; later calls only set the
// count. With n = 0 the very next request fails.
void TaskHarness::fail_storage_after(int n) {
  if (!faults_) {
    faults_ = std::make_unique<FaultingServices>(vector_.services);
    vector_.services = faults_.get();
  }
  faults_->countdown_ = n;
}

void TaskHarness::fail_files_after(int n) {
  // Handing the present count back puts the wrapper in place if needed, without disturbing a
  // storage failure that is still pending.
  fail_storage_after(faults_ ? faults_->countdown_ : -1);
  faults_->files_.countdown_ = n;
}

namespace {

// A slot holds a bare function pointer, with no room for a harness or an index. The index is
// therefore fixed at compile time and the harness looked up at each call, so calls go to the
// harness constructed last.
template <int I>
int32_t recording_slot(void* arg) {
  return current_harness()->recorded(I, arg);
}

template <int... I>
constexpr std::array<int32_t (*)(void*), sizeof...(I)> recorders(std::integer_sequence<int, I...>) {
  return {&recording_slot<I>...};
}

constexpr auto kRecorders = recorders(std::make_integer_sequence<int, kSlotCount>());

}  // namespace

void TaskHarness::record_slot(Slot s, std::function<int32_t(void*)> action) {
  const int i = static_cast<int>(s);
  slot_actions_[i] = std::move(action);
  vector_.slots[i] = reinterpret_cast<vosk_proc>(kRecorders[i]);
}

// The call is noted before its action runs, so calls made from inside an action are listed after
// the one that caused them.
int32_t TaskHarness::recorded(int index, void* arg) {
  slot_calls_.push_back({static_cast<Slot>(index), arg});
  return slot_actions_[index] ? slot_actions_[index](arg) : 0;
}

bool TaskHarness::loaded(const std::string& name) {
  return vector_.services->modules().find_name(key8(name)) != nullptr;
}

TaskHarness::TaskHarness() : TaskHarness(HarnessAttach::kLinkedServices) {}

TaskHarness::TaskHarness(HarnessAttach how) : how_(how) {
  g_current = this;
  if (!fx_.ok()) {
    error_ = fx_.error();
    return;
  }
  fx_.area()->region_state = kStateRunning;
  GlobalRequestAnchor* anchor = fx_.anchor();
  if (how_ == HarnessAttach::kByName) {
    // One anchor for the process: qrvgreq.so keeps its address while it stays loaded.
    static GlobalRequestAnchor by_name;
    // The static outlives each harness. Without this reset the check of area and kj_greq below
    // could pass on values from an earlier attach.
    by_name = GlobalRequestAnchor{};
    anchor = &by_name;
    anchor->key = fx_.key();
    anchor->rc_area = &rc_area_;
    anchor->run_mode = 0;
    LoadStatus st = loader().load(utl::kUtlWithoutAppc);
    int32_t rc = -1;
    if (st.ok()) st = call_by_name("QRVGREQ", &rc, anchor);
    anchor_ = anchor;  // detached at the end whatever the attach did
    // An answer of 0 is not enough: the anchor must point at this fixture's region and carry the
    // entry that connects below. The text "answered 0" therefore means that one of these two was
    // wrong.
    if (!st.ok() || rc != 0 || anchor->area != fx_.area() || anchor->kj_greq == nullptr) {
      error_ = "QRVGREQ: " + (st.ok() ? "answered " + std::to_string(rc) : st.text);
      return;
    }
  } else {
    anchor->kj_greq = greq_service;
    anchor->kj_tmp = tmp_service;
    anchor->kj_trace = trace_service;
    anchor->kj_scpget = scpget_service;
    anchor->kj_scpfree = scpfree_service;
  }
  anchor_ = anchor;
  block_.request = 1;  // connect as a task process
  anchor->kj_greq(&block_);
  if (block_.response != 0) {
    error_ = "connect answered " + std::to_string(block_.response);
    return;
  }
  vector_.anchor = anchor;
  vector_.eib = &eib_;
  build_template(&template_);
  build_base(&base_, template_, &base_record_);
  vector_.template_level = &template_;
  reset_stack(&vector_, &base_);
  for (const char* module : {"qrveuser", "qrvepctc"}) {
    LoadStatus st = loader().load(module);
    if (!st.ok()) {
      error_ = st.text;
      return;
    }
  }
  // The slots that request() and run_programs() call are not set by this constructor itself, so
  // both entries must have run before a task starts. The pin is held until its call has returned.
  for (const char* entry : {"KJXUSERX", "QRVEPCTC"}) {
    CallPin pin;
    LoadStatus st = loader().enter(entry, &pin);
    if (!st.ok()) {
      error_ = st.text;
      return;
    }
    reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&vector_);
  }
  // Set after the module entries have run, so that none of them can replace the driver.
  set_slot<Slot::Syspg>(vector_, test_driver);
}

// True only if the entry really replaced the driver in the slot; an entry that ran but left the
// driver there also gives false.
bool TaskHarness::use_system_programming() {
  if (!loader().load("qrvesysp").ok()) return false;
  CallPin pin;
  if (!loader().enter("QRVESYSP", &pin).ok()) return false;
  reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&vector_);
  return slot<Slot::Syspg>(vector_) != test_driver;
}

// Takes the constructor's steps back in reverse: storage first, while the connection still stands,
// then the disconnect, then the detach. A block whose state is 0 was not connected and is not
// disconnected.
TaskHarness::~TaskHarness() {
  if (faults_) vector_.services = nullptr;
  task_free_all(&block_);
  if (anchor_ != nullptr && block_.state != 0) {
    block_.request = 2;  // disconnect
    anchor_->kj_greq(&block_);
  }
  if (anchor_ != nullptr && how_ == HarnessAttach::kByName) {
    int32_t rc = 0;
    static_cast<void>(call_by_name("QRVGREQT", &rc, anchor_));
  }
  // Destroying an older harness must not unregister a newer one.
  if (g_current == this) g_current = nullptr;
}

namespace {

// A key shorter than eight bytes is filled with binary zeros, not blanks: "TRNA" is followed by
// four zero bytes. Where blanks count, the caller pads with key8 first.
uint8_t tmp_call(GlobalRequestAnchor* anchor, uint8_t function, uint8_t op, const std::string& key,
                 void* entry) {
  TmpRequest r{};
  std::memcpy(r.key, key.data(), key.size() < 8 ? key.size() : 8);
  r.function = function;
  r.operation = op;
  r.entry = entry;
  anchor->kj_tmp(&r);
  return r.result;
}

}  // namespace

// A refused add is not reported. The name is just not remembered, so forget_definitions() will not
// delete an entry this harness did not install.
void TaskHarness::define_program(const std::string& name, uint8_t kind, uint8_t reentrant) {
  ProgramEntry e{};
  e.header.type = kTypeProgram;
  std::memcpy(e.name, key8(name).data(), 8);
  e.kind = kind;
  e.reentrant = reentrant;
  if (tmp_call(vector_.anchor, kTmpPrograms, kOpAdd, "", &e) == kTmpDone) {
    programs_.push_back(key8(name));
  }
}

void TaskHarness::define_transaction(const std::string& id, const std::string& program,
                                     uint8_t remote, uint16_t twa_length) {
  TransactionEntry e{};
  e.header.type = kTypeTransaction;
  std::memcpy(e.id, key8(id).data(), 4);
  std::memcpy(e.program, key8(program).data(), 8);
  e.remote = remote;
  e.twa_length.set(twa_length);
  if (tmp_call(vector_.anchor, kTmpTransactions, kOpAdd, "", &e) == kTmpDone) {
    transactions_.push_back(key8(id).substr(0, 4));
  }
}

void TaskHarness::forget_definitions() {
  for (const std::string& p : programs_) tmp_call(vector_.anchor, kTmpPrograms, kOpDelete, p, nullptr);
  for (const std::string& t : transactions_) {
    tmp_call(vector_.anchor, kTmpTransactions, kOpDelete, t, nullptr);
  }
  programs_.clear();
  transactions_.clear();
}

void TaskHarness::start_task(uint32_t task_number) {
  // The syncpoint before every task gives the previous task's storage back, and with it the
  // file request blocks there.
  task_free_all(&block_);
  if (vector_.anchor != nullptr) {
    for (auto* e = static_cast<ProcessFileEntry*>(vector_.anchor->tmp_chain); e != nullptr; e = e->next)
      e->request_chain = nullptr;
  }
  // The old work area went back with the task storage above, so the pointer to it must be dropped.
  vector_.twa = nullptr;
  vector_.twa_length = 0;
  std::memset(&eib_, 0, sizeof eib_);
  set_eib_task_number(&eib_, task_number);
  set_eib_date_time(&eib_, local_now());
  vector_.task_number = task_number;
  std::memset(vector_.first_abend, ' ', 4);
  std::memset(vector_.abend_code, ' ', 4);
  vector_.abend_status = 0;
  vector_.start_kind = kStartFirst;
  vector_.keeping = 0;
  vector_.cancel_mode = 0;
  reset_kept_storage(&vector_);
  build_base(&base_, template_, &base_record_);
  reset_stack(&vector_, &base_);
  // Clears what the last task left in next_entry, next_area and the action word; run_programs
  // hands next_area to the first program as it stands.
  std::memset(&base_record_, 0, sizeof base_record_);
  // The terminal side of the task start, when the terminal module is there.
  if (auto ti = reinterpret_cast<NoArgEntry>(vector_.slots[static_cast<int>(Slot::Bmsti)])) ti();
}

void TaskHarness::request(uint8_t function, const std::string& name, uint8_t required,
                          const std::string& transaction) {
  vector_.pc.function = function;
  std::memcpy(vector_.pc.name, key8(name).data(), 8);
  std::memcpy(vector_.pc.transaction, key8(transaction).data(), 4);
  vector_.pc.kind = required;
  // Preset so that an answer left from the last lookup cannot be taken for a new one. If remote
  // kept this value, run_transaction would refuse to start the task.
  vector_.pc.result = 0xEE;
  vector_.pc.remote = 0xEE;
  vector_.pc.entry = nullptr;
  vector_.pc.module_file[0] = '\0';
  slot<Slot::Pcpvr>(vector_)();
}

int TaskHarness::run(const std::string& name) {
  start_task();
  request(kPcProgram, name);
  if (vector_.pc.result != kPcFound) return kTaskNotStarted;
  std::memcpy(vector_.starting, key8(name).data(), 8);
  return run_programs();
}

int TaskHarness::run_transaction(const std::string& id) {
  start_task();
  request(kPcTransactionProgram, "", 0, id);
  if (vector_.pc.result != kPcFound || vector_.pc.remote != 0) return kTaskNotStarted;
  std::memcpy(eib_.eibtrnid, key8(id).data(), 4);
  vector_.transaction_def = vector_.pc.transaction_def;
  vector_.program_def = vector_.pc.program_def;
  vector_.start_kind = kStartFirst;
  // Becomes 1 only for a kind 0 program whose definition has reentrant equal to 1; a missing
  // definition gives 0.
  vector_.keeping = vector_.pc.kind == 0 && vector_.pc.program_def != nullptr &&
                            vector_.pc.program_def->reentrant == 1
                        ? 1
                        : 0;
  std::memcpy(vector_.starting, vector_.pc.name, 8);
  // The transaction work area: task storage of class X'A4', cleared.
  vector_.twa = nullptr;
  vector_.twa_length = vector_.pc.transaction_def->twa_length.get();
  if (vector_.twa_length != 0) {
    vector_.twa = vector_.services->storage_get(vector_.twa_length, 0xA4);
    // The task ends before its program is entered. The length goes back to 0 so that it does not
    // describe an area that is not there.
    if (vector_.twa == nullptr) {
      set_eib_resp(&eib_, 1);
      vector_.twa_length = 0;
      return kTaskAbended;
    }
    std::memset(vector_.twa, 0, vector_.twa_length);
  }
  return run_programs();
}

int TaskHarness::run_programs() {
  base_record_.next_entry = reinterpret_cast<vosk_proc>(vector_.pc.entry);
  // The program run: take the next entry, clear it and the action word, call, pop.
  for (;;) {
    auto entry = reinterpret_cast<vosk_program_fn>(base_record_.next_entry);
    // Cleared before the call, so that an entry found afterwards was set during this program's run
    // and not left from the previous one.
    base_record_.next_entry = nullptr;
    vosk_set_be16(base_record_.action, 0);
    std::memcpy(vector_.program, vector_.starting, 8);
    entry(&eib_, base_record_.next_area);
    slot<Slot::Linkx>(vector_)();
    const uint16_t action = vosk_be16(base_record_.action);
    if (action == VOSK_ACTION_NEXT && base_record_.next_entry != nullptr) continue;
    // Action 0 is a normal end, and so is VOSK_ACTION_NEXT with no entry to go to; any other
    // action counts as an abend.
    return action == 0 || action == VOSK_ACTION_NEXT ? kTaskEnded : kTaskAbended;
  }
}

bool TaskHarness::at_base() const {
  if (vector_.top != &base_ || vector_.logical != &base_ || base_.kept != nullptr ||
      base_.saves != nullptr) {
    return false;
  }
  // No level block or handler save element left on the task's storage chain (linkage
  // areas stay until the task's storage is given back).
  for (const TaskStorage* b = block_.task_storage; b != nullptr; b = b->next) {
    if (b->header.type == kClassLevel) return false;
  }
  return true;
}

void set_program_hook(void (*procedure)(void* program)) {
  char hook[32];
  // Written in hexadecimal without a 0x prefix, so the reader has to parse it as base 16. The
  // buffer has ample room for the 16 digits of a 64-bit address.
  std::snprintf(hook, sizeof hook, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(procedure)));
  ::setenv("FC_HOOK", hook, 1);
}

bool TaskHarness::become_task_process() {
  GlobalRequestAnchor* a = fx_.anchor();
  // After the fork these lists still describe the parent's connection. They are dropped, not
  // freed, and the blank request block below then connects as new.
  a->blocks = nullptr;
  a->tmp_chain = nullptr;
  begin_process_state(fx_.area(), a, platform_os_calls());
  block_ = GlobalRequestBlock{};
  block_.request = 1;
  a->kj_greq(&block_);
  return block_.response == 0;
}

}  // namespace qrv
