#include "region/qrvgglbl/global_loop.h"

#include <cstring>

#include "global/chain.h"
#include "global/greq/greq.h"
#include "global/process_state.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "global/trace.h"
#include "platform/bytes/bytes.h"
#include "region/area/area.h"

namespace qrv::gglbl {

// A write that restores the keyboard (WCC 'B'): the message at the top left in red, an
// unprotected field after it with the cursor, and blanks to the end of the first row, so
// nothing of the title the task left stays beside it.
const uint8_t kAbendNotice[86] = {
    0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x05, 0x00, 0x00, 0x45,
    0x31, 0x42, 0x00, 0x11, 0x20, 0x20, 0x10, 0x02, 0xC0, 0x59, 0x42, 0xF2,
    'Z', 'J', 'K', 'C', '0', '0', '0', '6', 'E', ' ', 'T', 'a', 's', 'k', ' ', 'p', 'r',
    'o', 'c', 'e', 's', 's', ' ', 'e', 'n', 'd', 'e', 'd', ' ', '-', ' ', 't', 'r', 'a',
    'n', 's', 'a', 'c', 't', 'i', 'o', 'n', ' ', 'a', 'b', 'e', 'n', 'd', 'e', 'd',
    0x1D, 0x20, 0x13, 0x14, 0x41, 0x26, 0x20, 0xFF, 0x00, 0x00, 0x00};

namespace {

constexpr uint32_t kDaySeconds = 86400;
constexpr uint32_t kIdleSeconds = 20;
constexpr uint32_t kCheckInterval = 10;
constexpr uint32_t kNoticeLength = 96;
constexpr uint32_t kWaitSliceMs = 500;

area::RegionTime plus_seconds(area::RegionTime t, uint32_t s) {
  t.seconds += s;
  while (t.seconds >= kDaySeconds) {
    t.seconds -= kDaySeconds;
    ++t.day;
  }
  return t;
}

bool state_suspends_checks(uint8_t s) { return s >= kStateShutdownRequested && s <= kStateEnded; }

}  // namespace

GlobalLoop::GlobalLoop(RegionArea* area, GlobalRequestAnchor* anchor, LoopHooks hooks)
    : area_(area), anchor_(anchor), hooks_(std::move(hooks)) {}

void GlobalLoop::trace(uint8_t point, const char* text8) {
  if (area_->request_trace == 1) area::trace_text(1, point, kKindData, text8);
}

void GlobalLoop::trace_b(uint8_t type, uint8_t point, uint8_t kind, const void* a4, uint32_t b) {
  uint8_t ab[8] = {};
  if (a4 != nullptr) std::memcpy(ab, a4, 4);
  store_be32(ab + 4, b);
  area::trace(type, point, kind, ab);
}

void GlobalLoop::run() {
  area::lock();
  live_ = 0;
  while (cycle()) {
  }
  wake_remaining();
  area::unlock();
}

// Task processes still waiting for work when the region ends would wait on a removed area
// for ever: each is posted, sees the region ended and leaves.
void GlobalLoop::wake_remaining() {
  Pcb* own = area_->region_global.get();
  for (Ptr32<Pcb>* head : {&area_->task_chain, &area_->bound_chain}) {
    for (Pcb* b = head->get(); b != nullptr; b = chain_next<4>(b)) {
      if (b != own && b->pid.get() != 0) area::post(b);
    }
  }
}

bool GlobalLoop::cycle() {
  if (stop_ || (hooks_.stop_requested && hooks_.stop_requested())) return false;
  if (area_->dead_chain) dead_process_step();
  if (area_->task_processes.get() != live_) {
    now_ = area::region_now();
    if (live_ == kDeadMark) {
      trace(0x20, "DEADPROC");
      if (area_->region_state == kStateNotStarted || area_->region_state == kStateStarting) {
        area::change_state(area_, kStateEnded);
        short_wait_ = true;
      } else {
        system_check();
      }
    } else if (!state_suspends_checks(area_->region_state)) {
      if (next_check_.value() == 0) {
        trace(0x21, "NSYSCHCK");
        system_check();
      } else if (now_.value() >= next_check_.value()) {
        trace(0x22, "DELYCHCK");
        next_check_ = {};
        system_check();
      }
    }
  }
  if (area_->region_state == kStateRunning) in_doubt_step();
  if (area_->schedule_chain) schedule_pass();
  sweep_dead_terminals();
  wait_seconds_ = compute_wait();
  if (area_->request_trace == 1) trace_b(1, 0x23, kKindData, "DELY", wait_seconds_);
  wait(wait_seconds_ * 1000);
  if (state_suspends_checks(area_->region_state)) end_test();
  return !stop_ && !(hooks_.stop_requested && hooks_.stop_requested());
}

// The dead block's retirement: its work goes back to the region, its block is freed.
bool GlobalLoop::retire_dead(Pcb* block) {
  if (chain_unlink<4>(area_->dead_chain, &block->header) != kChainOk) {
    trace_release_not_found(area_, area_address(block));
    return false;
  }
  block->header.link.clear();
  retire_pcb(area_, block);
  return true;
}

void GlobalLoop::dead_process_step() {
  if (area_->request_trace == 1) trace_b(1, 0x40, kKindEntry, nullptr, area_->dead_chain.raw());
  Pcb* b = reinterpret_cast<Pcb*>(area_->dead_chain.get());
  Pcb* p = b->partner.get();
  // The terminal side the dead task worked for is told, behind what it has queued already;
  // the region-global block's queue is read by nobody.
  if (b->header.type == kTypeTaskPcb && p != nullptr && p != b && p->state <= 2 &&
      p != area_->region_global.get()) {
    if (auto* e = region_get(area_, kNoticeLength, kTypeHandOver)) {
      uint8_t* bytes = reinterpret_cast<uint8_t*>(e);
      std::memcpy(bytes + 8, kAbendNotice, sizeof kAbendNotice);
      std::memset(bytes + 8 + sizeof kAbendNotice, ' ', kNoticeLength - 8 - sizeof kAbendNotice);
      chain_append<4>(p->elements, e);
      area::post(p);
    }
  }
  retire_dead(b);
  if (area_->request_trace == 1) trace_b(1, 0x41, kKindExit, nullptr, area_->dead_chain.raw());
}

// Terminals whose process ended without leaving the region (killed, its window closed) give
// back their entries, ids and queued requests, at most every check interval; a task process
// that works for one notices by itself.
void GlobalLoop::sweep_dead_terminals() {
  const area::RegionTime now = area::region_now();
  if (next_sweep_.value() != 0 && now.value() < next_sweep_.value()) return;
  next_sweep_ = plus_seconds(now, kCheckInterval);
  TableDescriptor* d = area_->terminal_table.get();
  if (d == nullptr) return;
  // Each retirement changes the chains: the walk starts again after one.
  auto sweep_chain = [&](Ptr32<ElementHeader>& head) {
    for (bool again = true; again;) {
      again = false;
      for (ElementHeader* e = head.get(); e != nullptr; e = e->link.get()) {
        if (e->type == kTypeTerminalPcb && retire_dead_terminal(area_, reinterpret_cast<Pcb*>(e))) {
          again = true;
          break;
        }
      }
    }
  };
  sweep_chain(d->header.link);
  for (int b = 0; b < kTableBuckets; ++b) sweep_chain(d->buckets[b]);
}

void GlobalLoop::system_check() {
  uint16_t count = 0;
  for (Pcb* b = area_->task_chain.get(); b != nullptr && b->header.link; b = chain_next<4>(b)) {
    if (b->state != 1) ++count;
  }
  live_ = count;
  const uint16_t expected = area_->task_processes.get();
  if (count == expected) {
    next_check_ = {};
    return;
  }
  if (area_->request_trace == 1) {
    uint8_t ab[8] = {'A', 'M', 'A', 'X'};
    store_be16(ab + 4, expected);
    store_be16(ab + 6, count);
    area::trace(1, 0x30, kKindData, ab);
  }
  if (count < expected) {
    area::unlock();
    const uint8_t state = area_->region_state;
    bool refused = false;
    if (state != kStateQuiescing2 && state != kStateEnded) {
      uint8_t buffer[64] = {};
      int32_t rc = hooks_.daemon ? hooks_.daemon(1, 0, buffer) : 0;
      if (rc != 0) {
        if (hooks_.message) hooks_.message(4);
        refused = true;
      }
    }
    area::lock();
    if (refused && area_->task_processes.get() > 0)
      area_->task_processes.set(static_cast<uint16_t>(area_->task_processes.get() - 1));
    // A process was asked for: the live count is unknown until the next check counts again,
    // also when the expected number goes back to the old count meanwhile.
    if (!refused) live_ = kUnsettled;
  } else if (next_check_.value() == 0 || area::region_now().value() >= next_check_.value()) {
    auto* e = region_get(area_, 52, kTypeScheduleTimed);
    if (e == nullptr) {
      if (hooks_.message) hooks_.message(5);
    } else {
      std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, 52 - 8);
      e->link.clear();
      e->type = kTypeScheduleReady;
      area::element_kind(e) = 0xFF;
      schedule_on_task(area_, e);
    }
  }
  next_check_ = plus_seconds(area::region_now(), kCheckInterval);
}

void GlobalLoop::schedule_pass() {
  now_ = area::region_now();
  if (area_->schedule_trace == 1) {
    uint8_t ab[8] = {0, 0, 0, 0, 0, 0, ' ', ' '};
    now_.store(ab);
    area::trace(0x91, 0x01, kKindEntry, ab);
  }
  while (ElementHeader* e = area_->schedule_chain.get()) {
    if (e->type == kTypeScheduleReady) {
      process_death(e);
      continue;
    }
    area::RegionTime due = area::due_time(e);
    if (due.day < 15) {
      area::normalise_due_time(area_, e, now_);
      continue;
    }
    if (due.value() > now_.value()) break;
    area::hand_over_first(area_);
  }
  if (area_->schedule_trace == 1) trace_b(0x91, 0x02, kKindExit, "Dely", wait_seconds_);
}

void GlobalLoop::process_death(ElementHeader* e) {
  const uint32_t pid = load_le32(reinterpret_cast<uint8_t*>(e) + 0x1c);
  const char* id = area::element_transaction(e);
  if (std::memcmp(id, "_SVR", 4) == 0 || std::memcmp(id, "_DSV", 4) == 0) {
    Pcb* found = nullptr;
    Ptr32<Pcb>* on = nullptr;
    for (Ptr32<Pcb>* head : {&area_->task_chain, &area_->bound_chain}) {
      for (Pcb* b = head->get(); b != nullptr; b = chain_next<4>(b)) {
        if (head == &area_->task_chain && (!b->header.link || b->state == 1)) break;
        if (b->pid.get() == pid) {
          found = b;
          on = head;
          break;
        }
      }
      if (found != nullptr) break;
    }
    if (found != nullptr && pcb_owner_runs(found)) {
      // The process still runs (a wrong or late relay): nothing is changed.
      trace_b(1, 0x42, kKindData, "Live", pid);
    } else if (found != nullptr) {
      chain_unlink<4>(*on, found);
      chain_append<4>(area_->dead_chain, &found->header);
      live_ = kDeadMark;
      short_wait_ = true;
    }
  } else if (std::memcmp(id, "_PRT", 4) == 0) {
    area_->printer_support = 0;
  } else if (std::memcmp(id, "_GTE", 4) == 0) {
    area_->gateway_tcp = 0;
  }
  area_->schedule_chain.set_raw(e->link.raw());
  e->link.clear();
  region_release(area_, e);
}

uint32_t GlobalLoop::compute_wait() {
  if (short_wait_) {
    short_wait_ = false;
    return 1;
  }
  now_ = area::region_now();
  uint32_t w = kIdleSeconds;
  if (ElementHeader* first = area_->schedule_chain.get()) {
    area::RegionTime due = area::due_time(first);
    if (due.day == now_.day) {
      w = due.seconds > now_.seconds ? due.seconds - now_.seconds : 1;
    } else if (due.day > now_.day) {
      w = kDaySeconds - now_.seconds;
    } else {
      w = 1;
    }
  }
  if (next_check_.value() != 0 && next_check_.value() > now_.value()) {
    uint64_t to_check = uint64_t{next_check_.day - now_.day} * kDaySeconds + next_check_.seconds -
                        now_.seconds;
    if (to_check < w) w = static_cast<uint32_t>(to_check);
  }
  return w == 0 ? 1 : w;
}

void GlobalLoop::wait(uint32_t ms) {
  if (area_->request_trace == 1) area::trace(kTraceWait, kPointWait, kKindEvent, ms, anchor_->wait_trace);
  Pcb* own = area_->region_global.get();
  ProcessState& st = process_state();
  if (own->wait_sem.b[0] == 0 && load_le32(own->wait_sem.b) == 0) st.os.sem_set(&own->wait_sem);
  area::unlock();
  uint32_t rc = 0;
  if (hooks_.wait) {
    rc = hooks_.wait(ms);
  } else {
    // In slices, so that a stop request is seen; a post ends the wait at once.
    while (!(hooks_.stop_requested && hooks_.stop_requested())) {
      const uint32_t slice = ms < kWaitSliceMs ? ms : kWaitSliceMs;
      rc = static_cast<uint16_t>(st.os.sem_wait(&own->wait_sem, static_cast<int32_t>(slice)));
      if (rc == 0 || ms <= slice) break;
      ms -= slice;
    }
  }
  area::lock();
  if (area_->request_trace == 1) area::trace(kTraceWait, kPointWaitEnd, kKindEvent, rc, anchor_->wait_trace);
}

// The region state, written through the area's routine, which posts every process.
void GlobalLoop::set_region_state(uint8_t state) { area::change_state(area_, state); }

// Quiescing: once no task process is left, the rest of the region (terminal sides,
// gateways) is told to end too.
void GlobalLoop::quiesce_step() {
  Pcb* own = area_->region_global.get();
  for (Ptr32<Pcb>* head : {&area_->task_chain, &area_->bound_chain}) {
    for (Pcb* b = head->get(); b != nullptr; b = chain_next<4>(b)) {
      if (b != own && (b->state == 2 || b->state == 4)) return;
    }
  }
  set_region_state(kStateQuiescing2);
}

void GlobalLoop::end_test() {
  if (area_->region_state == kStateEnded) {
    stop_ = true;
    return;
  }
  if (area_->region_state == kStateQuiescing) quiesce_step();
  // While the region goes down its processes end one by one: look again each second.
  if (region_going_down(area_->region_state)) short_wait_ = true;
  Pcb* first = area_->task_chain.get();
  if ((first == nullptr || !first->header.link) && !area_->bound_chain) stop_ = true;
}

}  // namespace qrv::gglbl
