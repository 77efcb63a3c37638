// A task process in a test: builds a region with the region fixture, connects to it as a
// task process (the fixture's anchor carries the global request services of this process),
// owns the exec entry vector, the EIB, the request block, the task base record, the
// template and the base level; loads qrveuser and qrvepctc and calls their main entries as
// the initialiser does; installs definitions through KJ_TMP; starts tasks and runs their
// programs as the task-process main program does. Slot +0x44 holds a driver that plays the
// program control and handler commands for test programs (see driver.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include "global/records/tmp_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "task/records/exec_vector.h"

namespace qrv {

// Task states after a run.
inline constexpr int kTaskEnded = 1;
inline constexpr int kTaskAbended = 4;
inline constexpr int kTaskNotStarted = 3;   // the first program was not located

// How the harness's process reaches the global request services:
//   kLinkedServices  the service routines linked into the test, on the fixture's anchor;
//   kByName          as a task process does: QRVGREQ called by name with the region's key
//                    (qrvgreq.so, which attaches through qrvgreqi), its KJ_GREQ connects; at
//                    the end KJ_GREQ disconnects and QRVGREQT detaches.
enum class HarnessAttach { kLinkedServices, kByName };

class TaskHarness {
 public:
  // ZJTRANP must be set (or unset) before.
  TaskHarness();
  explicit TaskHarness(HarnessAttach how);
  ~TaskHarness();
  TaskHarness(const TaskHarness&) = delete;
  TaskHarness& operator=(const TaskHarness&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  RegionFixture& region() { return fx_; }
  // The anchor the task uses (the fixture's, or the one QRVGREQ filled).
  GlobalRequestAnchor& anchor() { return *anchor_; }
  GlobalRequestBlock& block() { return block_; }
  ExecVector& vector() { return vector_; }
  vosk_eib& eib() { return eib_; }
  vosk_control& base_record() { return base_record_; }
  ProgramLevel& base() { return base_; }
  ProgramLevel& template_level() { return template_; }

  // Installs definitions through KJ_TMP (a program of kind 0 unless given; a transaction of
  // a program); forget_definitions() removes them.
  void define_program(const std::string& name, uint8_t kind = 0, uint8_t reentrant = 0);
  void define_transaction(const std::string& id, const std::string& program, uint8_t remote = 0,
                          uint16_t twa_length = 0);
  void forget_definitions();

  // In a process forked from the test's: connects it as a task process of its own (its own
  // process control block, global request block and process file entries; the files the
  // parent has open stay the parent's), so the harness runs its tasks here. False when the
  // connect is refused.
  bool become_task_process();

  // Per-task resets of a task start: the previous task's storage freed (as the syncpoint
  // does), EIB cleared and filled, kept copies forgotten, the stack back at the base, abend
  // state cleared; then KJXBMSTI when a module registered it.
  void start_task(uint32_t task_number = 1);

  // The program-control request of a lookup: function, name, required flag.
  void request(uint8_t function, const std::string& name, uint8_t required = 0,
               const std::string& transaction = "");

  // Starts a task for program `name` and runs its programs until the task ends: the task
  // state (kTaskEnded, kTaskAbended) or kTaskNotStarted.
  int run(const std::string& name);

  // The next `n` task-storage requests succeed, the one after fails (once); -1 none fails.
  void fail_storage_after(int n);
  // The same for virtual-file reads and writes.
  void fail_files_after(int n);

  // A recording procedure in slot `s`: each call is kept (slot and its one argument, null
  // for an entry without arguments) and `action` runs with the argument.
  struct SlotCall {
    Slot slot;
    void* arg;
  };
  void record_slot(Slot s, std::function<int32_t(void*)> action = {});
  const std::vector<SlotCall>& slot_calls() const { return slot_calls_; }
  void clear_slot_calls() { slot_calls_.clear(); }
  int32_t recorded(int index, void* arg);

  // Starts a task for transaction `id` as a scheduled start does (transaction lookup, start
  // kind 0, keeping 1 for a reentrant program, transaction work area) and runs it; as run().
  int run_transaction(const std::string& id);

  // Loads qrvesysp and calls its main entry: slot +0x44 then holds KJXSYSPG instead of the
  // driver. False when the module cannot be loaded.
  bool use_system_programming();

  // Whether the module of program `name` is loaded.
  bool loaded(const std::string& name);

  // Whether the stack is back at the base with nothing kept or left over.
  bool at_base() const;

 private:
  std::string error_;
  RegionFixture fx_;
  HarnessAttach how_ = HarnessAttach::kLinkedServices;
  GlobalRequestAnchor* anchor_ = nullptr;
  uint32_t rc_area_ = 0;
  ExecVector vector_{};
  vosk_eib eib_{};
  GlobalRequestBlock block_{};
  vosk_control base_record_{};
  ProgramLevel template_{};
  ProgramLevel base_{};
  int run_programs();

  std::vector<SlotCall> slot_calls_;
  std::function<int32_t(void*)> slot_actions_[kSlotCount];

  std::vector<std::string> programs_;      // installed names
  std::vector<std::string> transactions_;
  class FaultingServices;
  std::unique_ptr<FaultingServices> faults_;
};

// The test program built from tests/filectl/mods/hook_program.cc calls the procedure whose
// address FC_HOOK holds with its program record: makes that `procedure`.
void set_program_hook(void (*procedure)(void* program));

// The harness of the process (the last one constructed).
TaskHarness* current_harness();

}  // namespace qrv
