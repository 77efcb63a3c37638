// Region time stamps and the timed schedule elements of the region-global process's chain
// (+0xf0): the 6-byte due time (day number, 3 bytes; seconds since midnight, 3 bytes; both
// big-endian, compared as one 48-bit number), its normalisation, and the hand-over of a
// due element.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"

namespace qrv::area {

// Days from 31 December 1600 to the given date of the proleptic Gregorian calendar
// (1 January 1601 is day 1). The one day-number helper of the region.
uint32_t day_number(int32_t year, int32_t month, int32_t day);

struct RegionTime {
  uint32_t day = 0;      // 24 bits
  uint32_t seconds = 0;  // 24 bits
  uint64_t value() const { return (uint64_t{day} << 24) | seconds; }
  void store(uint8_t out[6]) const;
  static RegionTime load(const uint8_t in[6]);
};

// Now, from the process's clock.
RegionTime region_now();

// The due time of a schedule element (+0x2e).
RegionTime due_time(const ElementHeader* element);
void set_due_time(ElementHeader* element, const RegionTime& t);

// Schedule element fields used here.
inline char* element_transaction(ElementHeader* e) { return reinterpret_cast<char*>(e) + 0x08; }
inline char* element_terminal(ElementHeader* e) { return reinterpret_cast<char*>(e) + 0x18; }
inline uint8_t& element_kind(ElementHeader* e) { return reinterpret_cast<uint8_t*>(e)[0x2c]; }

// Normalises the due time of `element` on the chain at +0xf0 against `now` and puts it
// back in due-time order (after elements of an equal due time). Caller holds the lock.
void normalise_due_time(RegionArea* area, ElementHeader* element, const RegionTime& now);

// Hands the first element of the chain at +0xf0 over: off the chain as type X'F6', to the
// scheduling step (no terminal id) or to the terminal entry's work queue (its serving
// process posted). An element for an unknown terminal is traced and freed. Caller holds
// the lock.
void hand_over_first(RegionArea* area);

}  // namespace qrv::area
