#include "global/lock.h"

#include "global/chain.h"
#include "global/process_state.h"
#include "global/records/tmp_records.h"
#include "platform/ramsem/sem_status.h"
#include "global/trace.h"

namespace qrv {
namespace {

void* lock_structure(RegionArea* area) { return area->global_lock; }

uint8_t request_switch() { return process_state().area->request_trace; }

// Fields A and B: a 4-byte label and the lock's semaphore word (+0x9c).
TraceEntry lock_entry(uint8_t point, uint8_t kind, const char* label) {
  RegionArea* area = process_state().area;
  uint8_t ab[8];
  std::memcpy(ab, label, 4);
  std::memcpy(ab + 4, area->lock_word(), 4);
  return make_trace(kTraceLock, point, kind, ab);
}

// How often a process waiting on its semaphore checks that the region-global process runs.
constexpr int32_t kLivenessCheckMs = 2000;

// Whether the region-global process that the area's block names (pid and start time) no
// longer runs. A region without that block yet counts as alive.
bool region_global_died(RegionArea* area) {
  if (area == nullptr) return false;
  const Pcb* g = area->region_global.get();
  if (g == nullptr || g->pid.get() == 0) return false;
  return !process_runs(g->pid.get(), g->start_time.get());
}

// Under the global lock, by the first process that notices the death: the region is ended
// as after an immediate shutdown and every connected process posted, so that no process
// waits for a state that no process will set.
void end_region_of_dead_global(RegionArea* area) {
  if (area->region_state != kStateEnded) change_region_state(area, kStateEnded);
}

}  // namespace

namespace {

// Holds beyond the first, given back silently around a wait and taken again after it, so
// that a wait under nested holds still lets the other processes in.
uint32_t drop_extra_holds() {
  ProcessState& st = process_state();
  uint32_t extra = 0;
  while (st.lock_depth > 1 && release_global_lock() == 0) ++extra;
  return extra;
}
void retake_extra_holds(uint32_t extra) {
  while (extra-- > 0 && acquire_global_lock() == 0) {
  }
}

}  // namespace

uint32_t acquire_global_lock() {
  ProcessState& st = process_state();
  uint32_t rc = static_cast<uint16_t>(st.os.fs_sem_request(lock_structure(st.area), -1));
  if (rc != 0) {
    store_return_code(rc);
    return rc;
  }
  ++st.lock_depth;
  // The first hold after the owner died: the lock is consistent again, the event is kept.
  if (st.lock_depth == 1 && st.area->lock_takeover() == 1) {
    trace_store(lock_entry(kPointOwnerDied, kKindError, "Dead"));
  }
  return 0;
}

uint32_t release_global_lock() {
  ProcessState& st = process_state();
  uint32_t rc = static_cast<uint16_t>(st.os.fs_sem_clear(lock_structure(st.area)));
  if (rc != 0) {
    store_return_code(rc);
    return rc;
  }
  --st.lock_depth;
  return 0;
}

uint32_t lock_area() {
  ProcessState& st = process_state();
  uint32_t rc = acquire_global_lock();
  if (rc != 0) {
    // Stored only if the writer's own lock can be had.
    uint8_t ab[8] = {'L', 'E', 'r', 'r'};
    store_be32(ab + 4, rc);
    trace_store(make_trace(kTraceLock, kPointLockFailed, kKindError, ab));
    return rc;
  }
  if (st.area->request_trace == 1) trace_store(lock_entry(kPointLock, kKindEvent, "Lock"));
  return 0;
}

uint32_t unlock_area() {
  ProcessState& st = process_state();
  if (request_switch() == 1) trace_store(lock_entry(kPointUnlock, kKindEvent, "ULck"));
  if (!st.holds_lock()) {
    trace_store(make_trace(kTraceLock, kPointUnlockError, kKindError, TraceText("ErrorFlg").bytes));
    return 0;
  }
  uint32_t rc = release_global_lock();
  if (rc != 0) {
    uint8_t ab[8];
    std::memcpy(ab, st.area->global_lock, 4);
    store_be32(ab + 4, rc);
    trace_store(make_trace(kTraceLock, kPointUnlockError, kKindError, ab));
  }
  return rc;
}

uint32_t wait_on_semaphore(LE32* sem, const Pcb* watched) {
  ProcessState& st = process_state();
  if (request_switch() == 1) {
    uint32_t field_b = st.anchor != nullptr ? st.anchor->wait_trace : 0;
    trace(kTraceWait, kPointWait, kKindEvent, 0xFFFFFFFFu, field_b);
  }
  if (sem->b[0] == 0) st.os.sem_set(sem);
  const uint32_t extra = drop_extra_holds();
  uint32_t rc = unlock_area();
  if (rc != 0) return rc;
  // The wait is bounded so that a region whose region-global process died is noticed; the
  // check runs only when a slice passed without a post.
  uint32_t wait_rc = 0;
  bool died = false;
  for (;;) {
    wait_rc = static_cast<uint16_t>(st.os.sem_wait(sem, kLivenessCheckMs));
    if (wait_rc != kSemTimeout) break;
    if (region_global_died(st.area)) {
      died = true;
      wait_rc = 0;
      break;
    }
    if (watched != nullptr && !pcb_owner_runs(watched)) break;
  }
  rc = lock_area();
  if (rc != 0) return rc;
  if (died) end_region_of_dead_global(st.area);
  retake_extra_holds(extra);
  if (request_switch() == 1) trace(kTraceWait, kPointWaitEnd, kKindEvent, wait_rc, 0);
  return wait_rc;
}

uint32_t post_semaphore(LE32* sem, uint32_t pid) {
  ProcessState& st = process_state();
  uint32_t rc = static_cast<uint16_t>(st.os.sem_clear(sem));
  store_return_code(rc);
  if (request_switch() == 1) {
    if (rc != 0) trace_store(make_trace(kTraceLock, kPointPostFailed, kKindError, rc, 0x20202020u));
    char text[8];
    format_pid8(pid, text);
    trace_store(make_trace(kTraceLock, kPointPost, kKindEvent, text));
  }
  return rc;
}

uint32_t post_process(Pcb* pcb) { return post_semaphore(&pcb->wait_sem, pcb->pid.get()); }

void change_region_state(RegionArea* area, uint8_t state) {
  area->region_state = state;
  auto post = [](Pcb* p) {
    if (p->pid.get() != 0) post_process(p);
  };
  for (Pcb* p = area->task_chain.get(); p != nullptr; p = chain_next<4>(p)) post(p);
  for (Pcb* p = area->bound_chain.get(); p != nullptr; p = chain_next<4>(p)) post(p);
  if (TableDescriptor* d = area->terminal_table.get()) {
    auto terminal = [&](ElementHeader* e) {
      if (e->type == kTypeTerminalPcb) post(reinterpret_cast<Pcb*>(e));
    };
    for (ElementHeader* e = d->header.link.get(); e != nullptr; e = e->link.get()) terminal(e);
    for (int b = 0; b < kTableBuckets; ++b) {
      for (ElementHeader* e = d->buckets[b].get(); e != nullptr; e = e->link.get()) terminal(e);
    }
  }
}

uint32_t wait_region_state_change(Pcb* own) {
  constexpr uint32_t kPollMs = 10;
  ProcessState& st = process_state();
  const uint8_t remembered = st.area->region_state;
  uint32_t rc = 0;
  while (st.area->region_state == remembered) {
    if (own != nullptr) {
      rc = wait_on_semaphore(&own->wait_sem);
      if (!st.holds_lock()) return rc;
    } else {
      const uint32_t extra = drop_extra_holds();
      rc = unlock_area();
      if (rc != 0) return rc;
      st.os.sleep(kPollMs);
      rc = lock_area();
      if (rc != 0) return rc;
      retake_extra_holds(extra);
    }
    if (request_switch() == 1) {
      uint8_t ab[8] = {'C', 'h', 'a', 'n', 'g', 'e', st.area->region_state, remembered};
      trace_store(make_trace(kTraceLock, kPointStateChange, kKindEvent, ab));
    }
  }
  return rc;
}

}  // namespace qrv
