/*
 * Stamps trace entries with task, pid and time and puts them into the region's circular table.
 * trace_store sees to the global lock, store_with_once adds the one-time entry behind the first,
 * and trace_table_write picks the slot and handles the wrap. A wrap can call the dump module,
 * which may trace further entries before the outer write returns.
 */
#include "global/trace.h"

#include "global/dump_call.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "platform/clock/clock.h"

namespace qrv {

TraceEntry make_trace(uint8_t type, uint8_t point, uint8_t kind, const void* ab8) {
  TraceEntry e{};
  e.record = kRecordServices;
  e.type = type;
  e.point = point;
  e.kind = kind;
  std::memcpy(e.a, ab8, 8);
  return e;
}

TraceEntry make_trace(uint8_t type, uint8_t point, uint8_t kind, uint32_t a, uint32_t b) {
  uint8_t ab[8];
  store_be32(ab, a);
  store_be32(ab + 4, b);
  return make_trace(type, point, kind, ab);
}

// Digits go in from the right, and the loop runs once even for 0. No terminator is written, and
// digits beyond the eighth are lost on the left.
void format_pid8(uint32_t pid, char out[8]) {
  std::memset(out, ' ', 8);
  int i = 7;
  do {
    out[i--] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0 && i >= 0);
}

void trace_table_write(RegionArea* area, const TraceEntry& entry) {
  TraceTable* table = area->trace_table.get();
  if (table == nullptr) return;
  uint32_t count = table->count.get();
  if (count == 0 || count > kTraceSlots) count = kTraceSlots;
  uint32_t n = table->next.get();
  if (n == 0 || n > count) n = 1;
  std::memcpy(&table->slots[n - 1], &entry, sizeof entry);
  ++n;
  // At a wrap the header holds count + 1 while the dump runs, for example 101 of 100, which an
  // entry traced by the dump takes as slot 1.
  table->next.set(static_cast<uint16_t>(n));
  if (n <= count) return;
  ProcessState& st = process_state();
  if (area->dump_on_wrap == 1 && !st.in_wrap_dump && st.anchor != nullptr) {
    st.anchor->dump_reason = kDumpReasonWrap;
    st.in_wrap_dump = true;
    call_dump_module(st.anchor);
    st.in_wrap_dump = false;
  }
  table->next.set(1);
}

namespace {

// Stores the entry and, the first time in the region's life, the X'88' entry after it.
void store_with_once(RegionArea* area, const TraceEntry& entry) {
  trace_table_write(area, entry);
  StorageControl* scb = area->storage_control.get();
  if (scb == nullptr || scb->once == kOnceDone) return;
  uint8_t ab[8] = {};
  // Copied before the flag below changes, so the entry shows the block as it was.
  std::memcpy(ab, scb, 4);
  TraceEntry once = make_trace(kTraceOnce, 0, 0, ab);
  std::memcpy(&once.task, &entry.task, 12);  // same task number, pid and time
  // Set before the second write, so a trace from a dump during that write adds no further one-time
  // entry.
  scb->once = kOnceDone;
  trace_table_write(area, once);
}

}  // namespace

uint32_t trace_store(TraceEntry entry) {
  ProcessState& st = process_state();
  RegionArea* area = st.area;
  if (area == nullptr || !area->trace_table) return 0;
  GlobalRequestBlock* req = st.requester();
  entry.task.set(req->task_number);
  entry.pid.set(req->pid);
  // Stamped under the lock, so entries in slot order carry times in the same order.
  if (st.holds_lock()) {
    entry.time.set(time_of_day_now());
    store_with_once(area, entry);
    return 0;
  }
  entry.kind |= kKindNoLock;
  uint32_t rc = acquire_global_lock();
  if (rc != 0) return rc;
  entry.time.set(time_of_day_now());
  store_with_once(area, entry);
  return release_global_lock();
}

}  // namespace qrv
