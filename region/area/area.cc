/*
 * Connects a process to a region's shared area and gives it the lock, post and trace calls that
 * work on that area. attach or adopt has to come first: both pass the area to begin_process_state,
 * and lock later takes it from the process state without a null check. Lock events and callers'
 * own entries then go into the trace through the same make_trace and trace_store pair.
 */
#include "region/area/area.h"

#include <cstring>

#include "global/lock.h"
#include "global/trace.h"
#include "platform/loader/loader.h"

namespace qrv::area {
namespace {

using QrvgreqiFn = int32_t (*)(GlobalRequestAnchor*);

const char* attach_reason(int32_t rc) {
  switch (rc) {
    case 2: return "no running region for the key";
    case 5: return "access to the region shared area refused";
    case 8: return "the region's base address is in use in this process";
    case 13: return "not a region shared area of this layout";
    default: return "attach refused";
  }
}

}  // namespace

int32_t attach(uint32_t key, GlobalRequestAnchor* anchor, uint32_t* rc_area, const OsCalls& os,
               std::string* error) {
  std::memset(static_cast<void*>(anchor), 0, sizeof *anchor);
  anchor->type = kAnchorType;
  anchor->length.set(kAnchorLength);
  anchor->key = key;
  anchor->rc_area = rc_area;
  if (key == 0) {
    if (error) *error = "the region has no shared memory key (not running)";
    return -1;
  }
  void* entry = nullptr;
  LoadStatus st = loader().bind("QRVGREQI", &entry);
  if (!st.ok()) {
    if (error) *error = "qrvgreqi cannot be loaded";
    return -1;
  }
  int32_t rc = reinterpret_cast<QrvgreqiFn>(entry)(anchor);
  if (rc != 0) {
    if (error) *error = attach_reason(rc);
    // The entry may have stored an address before it failed; with this and the clearing at the
    // start, every failing path leaves a null area.
    anchor->area = nullptr;
    return -1;
  }
  begin_process_state(anchor->area, anchor, os);
  return 0;
}

void adopt(GlobalRequestAnchor* anchor, const OsCalls& os, bool holds_lock) {
  begin_process_state(anchor->area, anchor, os);
  // Set after begin_process_state, so that the process counts as a holder at depth 1 without
  // requesting the lock again.
  if (holds_lock) process_state().lock_depth = 1;
}

uint32_t lock() {
  ProcessState& st = process_state();
  uint32_t rc = acquire_global_lock();
  uint8_t ab[8];
  // Bytes 4 to 7 carry the lock word as it stands after the request; the four-letter tag goes in
  // front of it, whichever way the request went.
  std::memcpy(ab + 4, st.area->lock_word(), 4);
  if (rc != 0) {
    std::memcpy(ab, "LkEr", 4);
    trace_store(make_trace(kTraceLock, kPointLockFailed, kKindError, ab));
    return rc;
  }
  // This switch covers the success entry alone; a failed request is traced whatever its value.
  if (st.area->request_trace == 1) {
    std::memcpy(ab, "Lock", 4);
    trace_store(make_trace(kTraceLock, kPointLock, kKindEvent, ab));
  }
  return 0;
}

uint32_t unlock() { return unlock_area(); }
uint32_t post(LE32* sem, uint32_t pid) { return post_semaphore(sem, pid); }
uint32_t post(Pcb* pcb) { return post_process(pcb); }
void change_state(RegionArea* area, uint8_t state) { change_region_state(area, state); }
bool locked() { return process_state().holds_lock(); }

uint32_t trace(uint8_t type, uint8_t point, uint8_t kind, const void* ab8) {
  return trace_store(make_trace(type, point, kind, ab8));
}
uint32_t trace(uint8_t type, uint8_t point, uint8_t kind, uint32_t a, uint32_t b) {
  return trace_store(make_trace(type, point, kind, a, b));
}
uint32_t trace_text(uint8_t type, uint8_t point, uint8_t kind, const char* text8) {
  return trace_store(make_trace(type, point, kind, TraceText(text8).bytes));
}

void set_trace_task_number(uint32_t number) { process_state().requester()->task_number = number; }

RegionArea* current() { return process_state().area; }

}  // namespace qrv::area
