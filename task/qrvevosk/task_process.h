// The task-process main program: the life of a task process (start-up, the program list
// table phases, the transaction loops, shutdown), the common task start and end, the program
// run, the terminal task start and the process's messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/vosk.h"
#include "global/records/anchor.h"
#include "task/records/exec_vector.h"
#include "global/records/terminal_block.h"

namespace qrv {

struct TaskArguments;

// Task states.
inline constexpr int kTaskRuns = 0;
inline constexpr int kTaskNormal = 1;
inline constexpr int kTaskAbnormal = 4;

inline constexpr std::size_t kUserAreaLength = 256;

// The records a task process works on. QRVEVOSK owns them; a test may lend its own.
struct TaskRecords {
  ExecVector* v = nullptr;
  vosk_eib* eib = nullptr;
  GlobalRequestAnchor* anchor = nullptr;
  GlobalRequestBlock* block = nullptr;
  TerminalBlock* terminal = nullptr;
  vosk_control* base_record = nullptr;
  ProgramLevel* base = nullptr;        // the task's base level (from the initialiser)
  uint8_t* user_area = nullptr;        // kUserAreaLength bytes
};

class TaskProcess {
 public:
  explicit TaskProcess(const TaskRecords& r);

  // The whole life of the process after the initialiser: returns the process's code.
  int32_t run_region_life(uint8_t connect_response);

  // One cycle of each loop.
  void general_cycle();
  void single_conversation_cycle();

  // Pieces of a task, as the loops use them.
  void syncpoint();
  void task_reset(uint32_t task_number);   // general loop step 4
  void task_init();
  void scheduled_start();
  void terminal_task_start();
  bool plt_task(const char* transaction);  // false when qrvzplt is not found
  void task_end();
  // The termination call (+0x178 X'FE') of the command modules that keep resources from task
  // to task: the queue-record server closes its files. At the end of the process's life.
  void terminate_modules();
  // The region's database (+0x124, kind +0x12c 4 to 8), attached through QRVOS2DM before the
  // first syncpoint and given up after the last. False when it is configured and could not
  // be attached: the message KC0006 says why, the process must not run tasks, and a region
  // still starting is ended.
  bool attach_database();
  void detach_database();

  int task_state() const { return task_state_; }
  void set_task_state(int s) { task_state_ = s; }
  bool end_of_loop() const { return end_of_loop_; }
  int32_t last_rc() const { return last_rc_; }
  const TaskRecords& records() const { return r_; }

  // Sends a message through KJXMSGSR (not sent when the slot is empty).
  void send_message(const char* id6, const char* switches10, const char* destination4,
                    const std::vector<std::string>& inserts);

 private:
  void trace(uint8_t point, uint8_t kind, const void* ab8, bool always = false);
  void trace(uint8_t point, uint8_t kind, uint32_t a, uint32_t b);
  void trace_missing(const char* what);
  int32_t call_noarg(Slot s, const char* name);
  void call_62srv();
  void accept_conversation();
  void lookup(uint8_t function, const char* name8, const char* transaction4);
  void run_programs();
  void transaction_work_area();
  void start_codes(const uint8_t* element);
  void clear_terminal();
  void pcb_from_terminal();
  void set_region_state(uint8_t state, bool only_from_starting);
  void not_defined_message();
  void task_message_switches(char switches10[10]) const;
  void route();
  void transaction_from_input(bool* typed);
  void paging(bool typed);
  uint8_t* pcb_bytes() const;
  char* typed_word();

  TaskRecords r_;
  int task_state_ = kTaskNormal;
  bool end_of_loop_ = false;
  bool disconnect_ = false;
  bool no_input_ = false;
  bool start_code_given_ = false;  // the remote terminal service chose the next start code
  bool database_attached_ = false;
  int32_t last_rc_ = 0;
};

// QRVEVOSK's process life around the task process: the library directory, the initialiser,
// the region life, the terminator. `args` is handed to the initialiser.
int32_t task_process_main(TaskArguments* args);

}  // namespace qrv
