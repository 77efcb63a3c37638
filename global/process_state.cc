/*
 * Keeps the one per-process record of area and anchor, builds the table of semaphore and sleep
 * calls, and tells from /proc whether a recorded process still runs. begin_process_state takes a
 * finished OsCalls, so the table is built first, by name through the loader or from the platform's
 * own services. store_return_code works through the anchor until end_process_state clears it.
 */
#include "global/process_state.h"

#include <cstdio>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/lock/global_lock.h"
#include "platform/process/start_time.h"
#include "platform/ramsem/ramsem.h"

namespace qrv {

ProcessState& process_state() {
  static ProcessState state;
  return state;
}

LoadStatus bind_os_calls_by_name(OsCalls* calls) {
  OsCalls bound;
  struct Slot {
    const char* name;
    void** target;
  } slots[] = {
      {utl::kDosSemClear, reinterpret_cast<void**>(&bound.sem_clear)},
      {utl::kDosFSRamSemClear, reinterpret_cast<void**>(&bound.fs_sem_clear)},
      {utl::kDosSemRequest, reinterpret_cast<void**>(&bound.sem_request)},
      {utl::kDosFSRamSemRequest, reinterpret_cast<void**>(&bound.fs_sem_request)},
      {utl::kDosSemSet, reinterpret_cast<void**>(&bound.sem_set)},
      {utl::kDosSemWait, reinterpret_cast<void**>(&bound.sem_wait)},
      {utl::kDosSleep, reinterpret_cast<void**>(&bound.sleep)},
  };
  // Addresses land in the local bound; should the fourth name fail, the three already resolved are
  // dropped with it and no half-filled table reaches the caller.
  for (const Slot& slot : slots) {
    LoadStatus status = loader().resolve(slot.name, slot.target);
    if (!status.ok()) return status;
  }
  *calls = bound;
  return LoadStatus{};
}

OsCalls platform_os_calls() {
  OsCalls c;
  c.sem_clear = [](void* sem) -> int32_t { return ram_sem_clear(sem); };
  c.fs_sem_clear = [](void* sem) -> int32_t { return fs_ram_sem_clear(sem); };
  c.sem_request = [](void* sem, int32_t ms) -> int32_t { return ram_sem_request(sem, ms); };
  c.fs_sem_request = [](void* sem, int32_t ms) -> int32_t { return fs_ram_sem_request(sem, ms); };
  c.sem_set = [](void* sem) -> int32_t { return ram_sem_set(sem); };
  c.sem_wait = [](void* sem, int32_t ms) -> int32_t { return ram_sem_wait(sem, ms); };
  c.sleep = [](uint32_t ms) -> int32_t {
    // Has to come before the sleep: placed after it, this call would run about ms late.
    ram_give_held_wakes();
    default_clock().sleep_ms(ms);
    return 0;
  };
  return c;
}

void begin_process_state(RegionArea* area, GlobalRequestAnchor* anchor, const OsCalls& os) {
  ProcessState& st = process_state();
  st.area = area;
  st.anchor = anchor;
  st.os = os;
  st.pid = current_pid();
  // Looked up by st.pid, so the pid is set first. A forked child inherits the parent's values and
  // needs its own call to replace them.
  st.start_time = start_time_low32(st.pid);
  st.current = nullptr;
  st.lock_depth = 0;
  st.in_wrap_dump = false;
  st.placeholder = GlobalRequestBlock{};
  st.placeholder.task_number = st.pid;
  st.placeholder.pid = st.pid;
}

void end_process_state() {
  ProcessState& st = process_state();
  st.area = nullptr;
  st.anchor = nullptr;
  st.current = nullptr;
  st.lock_depth = 0;
}

uint32_t start_time_low32(uint32_t pid) {
  uint64_t ticks = 0;
  // The cast keeps the ticks modulo 2^32: 4294967301 becomes 5. Pid 0 gives 0 without a lookup.
  return pid != 0 && read_start_time(pid, &ticks) ? static_cast<uint32_t>(ticks) : 0;
}

bool process_runs(uint32_t pid, uint32_t start_low32) {
  if (pid == 0) return false;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // The command name may itself hold spaces or parentheses, so the last ')' marks its end: in "7
  // (a) b) S 1" the state is S, two characters after it. An empty read has no ')' and counts as
  // not running.
  const char* comm_end = std::strrchr(text, ')');
  if (comm_end == nullptr || comm_end[1] != ' ') return false;
  const char state = comm_end[2];  // Z: ended, waiting to be reaped; X: being removed
  uint64_t ticks = 0;
  return state != 'Z' && state != 'X' && state != 'x' && parse_start_time(text, &ticks) &&
         static_cast<uint32_t>(ticks) == start_low32;
}

void store_return_code(uint32_t rc) {
  ProcessState& st = process_state();
  if (st.anchor != nullptr && st.anchor->rc_area != nullptr) *st.anchor->rc_area = rc;
}

}  // namespace qrv
