// QRVEVOSK: the main program of a task process. Makes the installation's library directory
// current, has qrveini1 attach the process and load the command modules, runs the region
// life, has qrvetrm1 detach the process, reports its end and returns the process's code.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "global/process_state.h"
#include "global/calls/msgblock.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"
#include "task/qrvevosk/command_modules.h"
#include "task/qrvevosk/task_arguments.h"
#include "task/qrvevosk/task_process.h"

namespace qrv {

namespace {

// The records of the process, for its whole life.
struct ProcessRecords {
  ExecVector v{};
  uint8_t area336[336] = {};
  vosk_control base_record{};
  GlobalRequestAnchor anchor{};
  GlobalRequestBlock block{};
  TerminalBlock terminal{};
  vosk_eib eib{};
  uint8_t trace_area[32] = {};
  alignas(4) uint8_t area30[30] = {};  // its first 4 bytes receive semaphore codes
  uint8_t screen[16] = {};
  uint8_t user_area[kUserAreaLength] = {};
};

ProcessRecords& records() {
  static ProcessRecords r;
  return r;
}

using Ini1Fn = int32_t (*)(ExecVector*, uint8_t*, vosk_control*, GlobalRequestAnchor*,
                           GlobalRequestBlock*, TerminalBlock*, vosk_eib*, void*, TaskArguments*,
                           uint8_t*, uint8_t*);
using Trm1Fn = int32_t (*)(ExecVector*, GlobalRequestAnchor*, GlobalRequestBlock*, TerminalBlock*,
                           vosk_eib*);

void zjdir_invalid(int code, const std::string& path) {
  std::printf("ZJDIR invalid: %c%09d %s\n", code < 0 ? '-' : '+', code < 0 ? -code : code,
              path.c_str());
  std::fflush(stdout);
}

// Makes ZJDIR/lib current: 0, or the code the process ends with. The value is never cut.
int enter_library_directory() {
  const char* value = std::getenv("ZJDIR");
  std::string dir = value != nullptr ? value : "";
  if (dir.empty() || dir.find(' ') != std::string::npos) {
    zjdir_invalid(1, dir);
    return 1;
  }
  const std::string path = dir + "/lib";
  if (path.size() >= PATH_MAX) {
    zjdir_invalid(1, path);
    return 1;
  }
  if (::chdir(path.c_str()) != 0) {
    const int code = errno != 0 ? errno : 1;
    zjdir_invalid(code, path);
    return code;
  }
  return 0;
}

// The initialiser held the modules it loaded; they must outlive its cancel.
void hold_loaded_modules() {
  // The very file that defines the entry, not another copy along the search path.
  auto hold = [](const char* entry) {
    void* address = nullptr;
    Dl_info info{};
    if (loader().resolve(entry, &address).ok() && ::dladdr(address, &info) != 0 &&
        info.dli_fname != nullptr) {
      static_cast<void>(loader().load_path(info.dli_fname));
    }
  };
  hold("QRVGREQ");
  // The exec-side terminal module of a task process that shows its own terminal (/e).
  hold("QRVE3270");
  hold("QRVE32DB");
  for (const CommandModule& m : kCommandModules) hold(m.entry);
  // The intersystem command modules whose entries the initialiser put into the anchor.
  for (const char* entry : {"QRVEAPPC", "QRVEQKN2", "QRVEQKN1"}) hold(entry);
}

}  // namespace

int32_t task_process_main(TaskArguments* args) {
  char start_dir[PATH_MAX];
  const bool saved = ::getcwd(start_dir, sizeof start_dir) != nullptr;
  auto restore = [&] {
    if (saved && ::chdir(start_dir) != 0) std::perror("qrvevosk: start directory");
  };
  if (int code = enter_library_directory(); code != 0) {
    restore();
    return code;
  }
  ProcessRecords& r = records();
  int32_t rc = 0;
  LoadStatus st = loader().load("qrveini1");
  if (st.ok()) {
    CallPin pin;
    st = loader().enter("QRVEINI1", &pin);
    if (st.ok()) {
      rc = reinterpret_cast<Ini1Fn>(pin.address())(&r.v, r.area336, &r.base_record, &r.anchor,
                                                  &r.block, &r.terminal, &r.eib, r.trace_area,
                                                  args, r.area30, r.screen);
    }
  }
  if (!st.ok()) {
    std::fprintf(stderr, "qrvevosk: qrveini1 cannot be called: %s\n", st.text.c_str());
    rc = static_cast<int32_t>(st.code);
  }
  if (rc != 0) {
    restore();
    return rc;
  }
  const uint8_t connect_response = r.block.response;
  hold_loaded_modules();
  static_cast<void>(loader().cancel("qrveini1"));
  // This module's own hold of the area, for the global lock.
  OsCalls os;
  if (bind_os_calls_by_name(&os).ok()) begin_process_state(r.anchor.area, &r.anchor, os);
  r.terminal.extra_data = r.user_area;
  r.terminal.extra_capacity = kUserAreaLength;

  TaskRecords tr;
  tr.v = &r.v;
  tr.eib = &r.eib;
  tr.anchor = &r.anchor;
  tr.block = &r.block;
  tr.terminal = &r.terminal;
  tr.base_record = &r.base_record;
  tr.base = r.v.top;
  tr.user_area = r.user_area;
  TaskProcess process(tr);
  // A process whose database cannot be attached runs no task; it detaches and ends.
  const bool attached = process.attach_database();
  const int32_t life = attached ? process.run_region_life(connect_response) : 0;
  process.detach_database();
  process.terminate_modules();
  if (life != 0) {
    // No program list table program: the region is ended and so is this start.
    restore();
    return 1;
  }
  // The process id before the detach takes the area away.
  const uint32_t pid = r.block.pcb != nullptr ? r.block.pcb->pid.get() : static_cast<uint32_t>(::getpid());
  rc = 1;
  int32_t trm = 0;
  st = call_by_name("QRVETRM1", &trm, &r.v, &r.anchor, &r.block, &r.terminal, &r.eib);
  if (st.ok()) {
    rc = attached ? trm : 1;
  } else {
    std::fprintf(stderr, "qrvevosk: qrvetrm1 cannot be called: %s\n", st.text.c_str());
  }
  end_process_state();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09u", pid);
  char switches[10];
  std::memset(switches, ' ', sizeof switches);
  switches[7 - 6] = '1';
  switches[9 - 6] = '1';
  process.send_message("KC0003", switches, nullptr, {digits});
  restore();
  return rc;
}

}  // namespace qrv

QRV_EXPORT int32_t QRVEVOSK(qrv::TaskArguments* args) { return qrv::task_process_main(args); }
