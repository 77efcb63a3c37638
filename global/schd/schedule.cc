/*
 * Takes requests to start work now, start it later or cancel it, and puts the work on the chain
 * where a process will find it. schedule_service locks the region, traces, and runs
 * schedule_request, which cancels a pending element, parks a timed one on schedule_chain, or
 * routes a ready one to a task or terminal. schedule_on_task is the shared step for finding a
 * task, also reached from hand_over_first when a timed element is handed over. The chains are
 * region-wide, so the functions beneath schedule_service count on its lock.
 */
#include "global/schd/schedule.h"

#include <cstring>

#include "global/chain.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/services.h"
#include "global/storage.h"
#include "global/tmp/tables.h"
#include "global/tmp/terminals.h"
#include "global/records/tmp_records.h"
#include "global/trace.h"

namespace qrv {
namespace {

// The first two points are recorded under kTraceScheduling and the other three under
// kTraceServices, which is why 0x05 and 0x06 occur twice.
inline constexpr uint8_t kPointDispatched = 0x05;
inline constexpr uint8_t kPointQueued = 0x06;
inline constexpr uint8_t kPointSchdEntry = 0x06;
inline constexpr uint8_t kPointSchdExpiry = 0x04;
inline constexpr uint8_t kPointSchdExit = 0x05;

ScheduleRequest* as_request(ElementHeader* e) { return reinterpret_cast<ScheduleRequest*>(e); }

void trace_step(RegionArea* area, uint8_t point, ElementHeader* e) {
  if (area->request_trace != 1) return;
  uint8_t ab[8];
  store_be32(ab, area_address(e));
  std::memcpy(ab + 4, as_request(e)->transaction, 4);
  trace_store(make_trace(kTraceScheduling, point, kKindEvent, ab));
}

// Everything past the header is zeroed, so a field the caller leaves unset reads as absent, such
// as a terminal id of zeros. Returns null when region storage runs out.
ElementHeader* take_element(RegionArea* area, uint8_t type) {
  ElementHeader* e = region_get(area, kScheduleRequestLength, type);
  if (e != nullptr) {
    std::memset(reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader), 0,
                kScheduleRequestLength - sizeof(ElementHeader));
    e->link.clear();
  }
  return e;
}

uint32_t cancel(RegionArea* area, ScheduleRequest* request) {
  static const char kZero[4] = {0, 0, 0, 0};
  for (ElementHeader* e = area->schedule_chain.get(); e != nullptr; e = e->link.get()) {
    ScheduleRequest* pending = as_request(e);
    if (std::memcmp(pending->request_id, request->request_id, 8) != 0) continue;
    // A transaction of zeros in the request matches any element with the right id. A different
    // transaction ends the search at once, leaving the element pending.
    if (std::memcmp(request->transaction, kZero, 4) != 0 &&
        std::memcmp(request->transaction, pending->transaction, 4) != 0) {
      return kSchdNotInstalled;
    }
    chain_unlink<4>(area->schedule_chain, e);
    // Read before the copy below, which overwrites the request, its options included, with the
    // cancelled element.
    const bool keep = (request->options & kOptionProtected) != 0;
    std::memcpy(request, pending, kScheduleRequestLength);
    Pcb* pcb = process_state().requester()->pcb;
    // A protected cancel parks the element on the requester's release_chain instead of freeing it
    // here; without a PCB there is nowhere to park it.
    if (keep && pcb != nullptr) {
      chain_push_front<4>(pcb->release_chain, e);
    } else {
      region_release(area, e);
    }
    return kSchdDone;
  }
  return kSchdNoStorage;
}

}  // namespace

// Prefers the PCB bound to the name, even one that already has a partner, then the first task
// without a partner, then the last task on the chain. The result may therefore be unable to take
// work, or null if there are no tasks, so check it with candidate_takes_work.
Pcb* find_candidate(RegionArea* area, const char* name4, uint8_t binding) {
  static const char kZero[4] = {0, 0, 0, 0};
  if (name4 != nullptr && std::memcmp(name4, kZero, 4) != 0) {
    Pcb* bound = chain_find<4>(area->bound_chain, [&](Pcb* p) {
      return std::memcmp(p->name, name4, 4) == 0 && p->binding == binding;
    });
    if (bound != nullptr) return bound;
  }
  Pcb* free_one = chain_find<4>(area->task_chain, [](Pcb* p) { return !p->partner; });
  return free_one != nullptr ? free_one : chain_last<4>(area->task_chain);
}

bool candidate_takes_work(const Pcb* c) {
  return c != nullptr && c->header.type == kTypeTaskPcb && !c->partner && c->state != 1;
}

void schedule_on_task(RegionArea* area, ElementHeader* element) {
  Pcb* c = find_candidate(area, as_request(element)->transaction, 2);
  if (candidate_takes_work(c)) {
    trace_step(area, kPointDispatched, element);
    // Setting the partner reserves the task: later searches for a free one pass over it. The post
    // comes last, once the element is on its chain.
    c->partner.set(area->region_global.get());
    chain_append<4>(c->elements, element);
    post_process(c);
    return;
  }
  trace_step(area, kPointQueued, element);
  // Nobody can take the element now, so it waits. The candidate's binding picks the queue, and
  // with no candidate it is the general one.
  if (c == nullptr || c->binding == 0) {
    chain_append<4>(area->general_queue, element);
  } else {
    chain_append<4>(area->bound_queue, element);
  }
}

uint32_t schedule_request(RegionArea* area, ScheduleRequest* request) {
  if (request->kind == kScheduleCancel) return cancel(area, request);
  ElementHeader* e = region_get(area, kScheduleRequestLength, kTypeScheduleTimed);
  if (e == nullptr) return kSchdNoStorage;
  // Copies only what follows the header, because the header set up by region_get describes the new
  // element and not the caller's block.
  std::memcpy(reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader),
              reinterpret_cast<const uint8_t*>(request) + sizeof(ElementHeader),
              kScheduleRequestLength - sizeof(ElementHeader));
  e->link.clear();
  if (!request->due_now()) {
    // Goes on the front regardless of due time; normalise_due_time does the ordering. The global
    // process is posted to notice the new arrival.
    chain_push_front<4>(area->schedule_chain, e);
    if (Pcb* global = area->region_global.get()) post_process(global);
    return kSchdDone;
  }
  e->type = kTypeScheduleReady;
  static const char kZero[4] = {0, 0, 0, 0};
  if (std::memcmp(request->terminal, kZero, 4) == 0) {
    schedule_on_task(area, e);
    return kSchdDone;
  }
  TerminalEntry* t = tmp::terminal_lookup(area, request->terminal);
  if (t == nullptr) {
    region_release(area, e);
    return kSchdNotInstalled;
  }
  // A session stands for its connection, so the work is queued on the connection's entry.
  if (t->state == kTermStateSession) {
    auto* session = reinterpret_cast<SessionEntry*>(t);
    t = &session->connection.get()->base;
  }
  // These entries need two elements: the request itself waits on the entry's chain, while a second
  // one starts a task to deal with it.
  if (t->state == kTermStateConnection || t->state == kTermStateRemote) {
    ElementHeader* second = take_element(area, kTypeScheduleReady);
    if (second == nullptr) {
      // The first element is on no chain yet, so it has to be released here or it would be lost.
      region_release(area, e);
      return kSchdNoStorage;
    }
    ScheduleRequest* s = as_request(second);
    if (t->state == kTermStateRemote) {
      // The connection that serves the terminal (its +0x20 names a session or the connection).
      TerminalEntry* via = t->connection_link.get();
      if (via != nullptr && via->state == kTermStateSession) {
        via = &reinterpret_cast<SessionEntry*>(via)->connection.get()->base;
      }
      // For remote terminal T001 served by connection CON1, the task runs CRSR with
      // passed_terminal T001 and terminal CON1. With no connection link, terminal stays zero.
      std::memcpy(s->transaction, "CRSR", 4);
      std::memcpy(s->passed_terminal, t->id, 4);
      if (via != nullptr) std::memcpy(s->terminal, via->id, 4);
    } else {
      std::memcpy(s->transaction, request->transaction, 4);
      std::memcpy(s->terminal, t->id, 4);
    }
    s->kind = kScheduleRemoteTerminal;
    // Queued before the task is scheduled, so the request is already in place when that task runs.
    chain_append<4>(t->elements, e);
    schedule_on_task(area, second);
    return kSchdDone;
  }
  chain_append<4>(t->elements, e);
  post_process(t->pcb());
  return kSchdDone;
}

int32_t schedule_service(ScheduleRequest* request) {
  ProcessState& st = process_state();
  if (!st.attached()) return static_cast<int32_t>(kSchdNoStorage);
  if (lock_area() != 0) return static_cast<int32_t>(kSchdNoStorage);
  RegionArea* area = st.area;
  // Read once, so that entry and exit records come in pairs. The entry records must precede
  // schedule_request, since a cancel overwrites the request.
  const bool traced = area->schedule_trace == 1;
  if (traced) {
    uint8_t ab[8];
    std::memcpy(ab, request->transaction, 4);
    std::memcpy(ab + 4, request->terminal, 4);
    trace_store(make_trace(kTraceServices, kPointSchdEntry, kKindEntry, ab));
    std::memcpy(ab, request->expiry_bytes(), 6);
    ab[6] = request->kind;
    ab[7] = request->options;
    trace_store(make_trace(kTraceServices, kPointSchdExpiry, kKindEvent, ab));
  }
  const uint32_t result = schedule_request(area, request);
  if (traced) {
    uint8_t ab[8] = {'S', '-', 'E', 'x'};
    store_be32(ab + 4, result);
    trace_store(make_trace(kTraceServices, kPointSchdExit, kKindExit, ab));
  }
  // Every outcome of schedule_request passes through here; a new early return after lock_area
  // would leave the region locked.
  unlock_area();
  return static_cast<int32_t>(result);
}

}  // namespace qrv
