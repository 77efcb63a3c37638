/*
 * Turns the local clock into day-and-second stamps and uses them to keep schedule_chain sorted by
 * due time. A timed element arrives unsorted at the front, pushed there by schedule_request;
 * normalise_due_time settles its day and moves it into place. hand_over_first takes the head off
 * without looking at the clock, which leaves the test for being due to its caller. Both functions
 * change chains that belong to the whole region.
 */
#include "global/schd/region_time.h"

#include <cstring>

#include "global/chain.h"
#include "global/lock.h"
#include "global/storage.h"
#include "global/tmp/terminals.h"
#include "global/records/tmp_records.h"
#include "global/trace.h"
#include "global/schd/schedule.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"

namespace qrv::area {
namespace {

constexpr uint8_t kTraceSchedule = 0x91;
constexpr uint32_t kDay = 86400;

void trace_schedule(RegionArea* area, uint8_t point, uint8_t kind, const void* ab8) {
  if (area->schedule_trace == 1) trace_store(make_trace(kTraceSchedule, point, kind, ab8));
}

void trace_ids(RegionArea* area, uint8_t point, ElementHeader* e) {
  uint8_t ab[8];
  std::memcpy(ab, element_transaction(e), 4);
  std::memcpy(ab + 4, element_terminal(e), 4);
  trace_schedule(area, point, kKindEvent, ab);
}

// The stamp fills six bytes, and two blanks pad the record to eight.
void trace_due(RegionArea* area, uint8_t point, ElementHeader* e) {
  uint8_t ab[8] = {0, 0, 0, 0, 0, 0, ' ', ' '};
  std::memcpy(ab, reinterpret_cast<uint8_t*>(e) + 0x2e, 6);
  trace_schedule(area, point, kKindEvent, ab);
}

}  // namespace

uint32_t day_number(int32_t year, int32_t month, int32_t day) {
  return static_cast<uint32_t>(days_from_civil(year, month, day) - days_from_civil(1600, 12, 31));
}

void RegionTime::store(uint8_t out[6]) const {
  store_be24(out, day);
  store_be24(out + 3, seconds);
}

RegionTime RegionTime::load(const uint8_t in[6]) { return RegionTime{load_be24(in), load_be24(in + 3)}; }

// One clock reading supplies both parts, so day and seconds agree even at midnight.
RegionTime region_now() {
  LocalTime t = local_now();
  return RegionTime{day_number(t.year, t.month, t.day),
                    static_cast<uint32_t>(t.hour * 3600 + t.minute * 60 + t.second)};
}

RegionTime due_time(const ElementHeader* element) {
  return RegionTime::load(reinterpret_cast<const uint8_t*>(element) + 0x2e);
}

void set_due_time(ElementHeader* element, const RegionTime& t) {
  t.store(reinterpret_cast<uint8_t*>(element) + 0x2e);
}

void normalise_due_time(RegionArea* area, ElementHeader* e, const RegionTime& now) {
  RegionTime due = due_time(e);
  if (due.day < 15) due.day = now.day;
  // Carries whole days out of the seconds: day 1000 with 90000 seconds becomes day 1001 with 3600.
  while (due.seconds >= kDay) {
    ++due.day;
    due.seconds -= kDay;
  }
  // A time six hours or more past counts as tomorrow's. At 22:00 (79200), 03:00 (10800) is 68400
  // seconds back and moves on a day; 17:00 (61200) is only 18000 back and stays today, already
  // due.
  if (due.day == now.day && due.seconds < now.seconds && now.seconds >= 21601 &&
      now.seconds - due.seconds >= 21600) {
    ++due.day;
  }
  set_due_time(e, due);
  trace_ids(area, 0x09, e);
  trace_due(area, 0x0a, e);
  // New elements go on the front, so one without a successor is alone and needs no sorting.
  if (!e->link) return;
  chain_unlink<4>(area->schedule_chain, e);
  // Before the first element due later; after those due at the same time.
  uintptr_t pred = reinterpret_cast<uintptr_t>(&area->schedule_chain) - 4;
  for (ElementHeader* cur = area->schedule_chain.get(); cur != nullptr; cur = cur->link.get()) {
    if (due_time(cur).value() > due.value()) break;
    pred = reinterpret_cast<uintptr_t>(cur);
  }
  // pred + 4 is the link to patch. Starting four bytes before the chain head lets the head field
  // serve as the first link.
  auto* link = reinterpret_cast<Ptr32<ElementHeader>*>(pred + 4);
  e->link.set_raw(link->raw());
  link->set(e);
}

void hand_over_first(RegionArea* area) {
  ElementHeader* e = area->schedule_chain.get();
  if (e == nullptr) return;
  trace_ids(area, 0x03, e);
  trace_due(area, 0x04, e);
  e->type = kTypeScheduleReady;
  // The head must take over the link before it is cleared, or the rest of the chain would be lost.
  area->schedule_chain.set_raw(e->link.raw());
  e->link.clear();
  char terminal[4];
  std::memcpy(terminal, element_terminal(e), 4);
  if (load_be32(reinterpret_cast<const uint8_t*>(terminal)) == 0) {
    schedule_on_task(area, e);
    return;
  }
  TerminalEntry* entry = tmp::terminal_lookup(area, terminal);
  if (entry == nullptr) {
    uint8_t ab[8];
    store_be32(ab, area_address(e));
    std::memcpy(ab + 4, terminal, 4);
    // Written whatever schedule_trace says, unlike the event records.
    trace_store(make_trace(kTraceSchedule, 0x08, kKindError, ab));
    region_release(area, e);
    return;
  }
  if (area->schedule_trace == 1) {
    trace_store(make_trace(kTraceSchedule, 0x07, kKindEvent, area_address(e), area_address(entry)));
  }
  chain_append<4>(entry->elements, e);
  // Posted after queueing, so that the woken process finds the element.
  if (entry->pid.get() != 0) post_semaphore(&entry->wait_sem, entry->pid.get());
}

}  // namespace qrv::area
