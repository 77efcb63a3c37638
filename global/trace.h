// The trace writer and the table write: every service's entries go into the region's
// circular trace table under the global lock, taken by the writer when the process does not
// hold it (such entries carry X'80' in their kind).
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "global/records/region_area.h"

namespace qrv {

// Kinds.
inline constexpr uint8_t kKindEvent = 1;
inline constexpr uint8_t kKindData = 2;
inline constexpr uint8_t kKindEntry = 3;
inline constexpr uint8_t kKindExit = 4;
inline constexpr uint8_t kKindError = 9;
inline constexpr uint8_t kKindNoLock = 0x80;

inline constexpr uint8_t kRecordServices = 2;

// Types.
inline constexpr uint8_t kTraceRequest = 0x02;        // KJ_GREQ, hand-over, KJ_XPORT
inline constexpr uint8_t kTraceLock = 0x81;           // lock, unlock, post, state wait
inline constexpr uint8_t kTraceWait = 0x82;           // wait
inline constexpr uint8_t kTraceTaskStorage = 0x83;
inline constexpr uint8_t kTraceRegionStorage = 0x84;
inline constexpr uint8_t kTraceTables = 0x85;
inline constexpr uint8_t kTraceOnce = 0x88;
inline constexpr uint8_t kTraceServices = 0x92;       // KJ_SHUT, KJ_SCHD, KJ_SCP*, KJ_DUMP, KJ_TMP
inline constexpr uint8_t kTraceScheduling = 0x94;

// Points of type X'81'.
inline constexpr uint8_t kPointLock = 0x11;
inline constexpr uint8_t kPointLockFailed = 0x12;
inline constexpr uint8_t kPointUnlock = 0x13;
inline constexpr uint8_t kPointPost = 0x14;
inline constexpr uint8_t kPointStateChange = 0x15;
inline constexpr uint8_t kPointUnlockError = 0x16;
inline constexpr uint8_t kPointPostFailed = 0x17;
inline constexpr uint8_t kPointOwnerDied = 0x18;
// Points of type X'82'.
inline constexpr uint8_t kPointWait = 0x0B;
inline constexpr uint8_t kPointWaitEnd = 0x0C;
// Points of type X'83'.
inline constexpr uint8_t kPointTaskGetFailed = 0x01;
inline constexpr uint8_t kPointTaskGot = 0x02;
inline constexpr uint8_t kPointTaskFreeNull = 0x03;
inline constexpr uint8_t kPointTaskFreed = 0x04;
inline constexpr uint8_t kPointTaskStep = 0x05;
inline constexpr uint8_t kPointTaskNotFound = 0x06;
inline constexpr uint8_t kPointTaskNotFoundHeader = 0x07;
// Points of type X'84'.
inline constexpr uint8_t kPointReleased = 0x03;
inline constexpr uint8_t kPointGot = 0x04;
inline constexpr uint8_t kPointGetFailed = 0x05;
inline constexpr uint8_t kPointGrown = 0x06;
inline constexpr uint8_t kPointGrowFailed = 0x07;
inline constexpr uint8_t kPointMergedPreceding = 0x08;
inline constexpr uint8_t kPointMergedFollowing = 0x09;
inline constexpr uint8_t kPointFreeNotFound = 0x0A;
// Points of type X'92'.
inline constexpr uint8_t kPointShut = 0x03;
inline constexpr uint8_t kPointScpGetEntry = 0x16;
inline constexpr uint8_t kPointScpGetExit = 0x17;
inline constexpr uint8_t kPointScpFreeEntry = 0x18;
inline constexpr uint8_t kPointScpFreeExit = 0x19;
inline constexpr uint8_t kPointDumpCode = 0x1A;
inline constexpr uint8_t kPointDumpCaller = 0x1B;
inline constexpr uint8_t kPointDumpExit = 0x1C;

// A trace request with fields A and B as 8 bytes.
TraceEntry make_trace(uint8_t type, uint8_t point, uint8_t kind, const void* ab8);
// Fields A and B as 32-bit big-endian numbers.
TraceEntry make_trace(uint8_t type, uint8_t point, uint8_t kind, uint32_t a, uint32_t b);

// 8 bytes of text (or binary) for fields A and B, padded with blanks.
struct TraceText {
  char bytes[8];
  explicit TraceText(const char* text) {
    std::memset(bytes, ' ', sizeof bytes);
    std::memcpy(bytes, text, std::min<std::size_t>(std::strlen(text), sizeof bytes));
  }
};

// The writer: fills task number, pid and time from the process's current request block,
// stores the entry under the global lock and makes the region's one-time X'88' entry. When
// the process does not hold the lock, X'80' is added to the kind and the writer takes the
// lock around the store. Returns 0, or the code of the writer's own lock when it failed (the
// entry is then not stored and nothing in the area changes). A process with no area or an
// area without trace table stores nothing.
uint32_t trace_store(TraceEntry entry);

// Convenience forms.
inline uint32_t trace(uint8_t type, uint8_t point, uint8_t kind, uint32_t a, uint32_t b) {
  return trace_store(make_trace(type, point, kind, a, b));
}
inline uint32_t trace_text(uint8_t type, uint8_t point, uint8_t kind, const char* text) {
  return trace_store(make_trace(type, point, kind, TraceText(text).bytes));
}

// One entry into the table (the caller holds the lock): slot := the next-slot word, which
// then advances; after the last slot, with the dump-on-wrap switch on, qrvgdump is called
// with reason 8 (not again while that dump runs), then the next slot becomes 1. A slot count
// of 0 or above 1807 counts as 1807, a next slot of 0 or above the count as 1.
void trace_table_write(RegionArea* area, const TraceEntry& entry);

// The 8 characters of a process id right-aligned, leading zeros blank ("      42").
void format_pid8(uint32_t pid, char out[8]);

}  // namespace qrv
