// The schedule request: the 52-byte record a command module hands to KJ_SCHD (a start, a
// transient-data trigger, a cancel), kept by KJ_SCHD as a schedule element whose storage
// element header replaces bytes 0-7. Byte-exact; binary fields big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/records/region_area.h"

namespace qrv {

inline constexpr uint32_t kScheduleRequestLength = 52;

// Kinds (+0x2c).
inline constexpr uint8_t kScheduleStart = 0x00;
inline constexpr uint8_t kScheduleTrigger = 0x02;
inline constexpr uint8_t kScheduleRemoteTerminal = 0x03;
inline constexpr uint8_t kScheduleAttach = 0x10;
inline constexpr uint8_t kScheduleCancel = 0x80;
inline constexpr uint8_t kScheduleStop = 0xFF;

// Option bits (+0x2d).
inline constexpr uint8_t kOptionStartData = 0x80;
inline constexpr uint8_t kOptionTransactionGiven = 0x40;
inline constexpr uint8_t kOptionTerminalGiven = 0x20;
inline constexpr uint8_t kOptionQueueGiven = 0x10;
inline constexpr uint8_t kOptionProtected = 0x08;   // cancel: keep the element for release
inline constexpr uint8_t kOptionNoData = 0x02;
inline constexpr uint8_t kOptionAttach = 0x01;

// Deferred request classes of task storage.
inline constexpr uint8_t kTypeDeferredTrigger = 0xC3;
inline constexpr uint8_t kTypeDeferredStart = 0xF5;

struct ScheduleRequest {
  ElementHeader header;        // +0x00 zero in a request; the element's header in a copy
  char transaction[4];         // +0x08 transaction to run
  char request_id[8];          // +0x0c start and cancel; zero in a trigger
  char reported_terminal[4];   // +0x14 terminal id the started task reports as its own
  char terminal[4];            // +0x18 terminal the transaction runs for; zero for none
  char queue[8];               // +0x1c queue name passed to the started task
  char passed_transaction[4];  // +0x24 transaction id passed; kind X'10': partner name 0-3
  char passed_terminal[4];     // +0x28 terminal id passed; kinds 3, X'10': partner name
  uint8_t kind;                // +0x2c
  uint8_t options;             // +0x2d
  uint8_t zero_2e[2];          // +0x2e zero; with +0x30 the expiry (6 bytes)
  BE32 expiry;                 // +0x30 seconds after the midnight of the request's day

  // The 6 expiry bytes are all zero: due at once.
  bool due_now() const {
    return zero_2e[0] == 0 && zero_2e[1] == 0 && expiry.get() == 0;
  }
  const uint8_t* expiry_bytes() const { return zero_2e; }
};

static_assert(sizeof(ScheduleRequest) == kScheduleRequestLength);
static_assert(offsetof(ScheduleRequest, transaction) == 0x08);
static_assert(offsetof(ScheduleRequest, request_id) == 0x0c);
static_assert(offsetof(ScheduleRequest, reported_terminal) == 0x14);
static_assert(offsetof(ScheduleRequest, terminal) == 0x18);
static_assert(offsetof(ScheduleRequest, queue) == 0x1c);
static_assert(offsetof(ScheduleRequest, passed_transaction) == 0x24);
static_assert(offsetof(ScheduleRequest, passed_terminal) == 0x28);
static_assert(offsetof(ScheduleRequest, kind) == 0x2c);
static_assert(offsetof(ScheduleRequest, options) == 0x2d);
static_assert(offsetof(ScheduleRequest, zero_2e) == 0x2e);
static_assert(offsetof(ScheduleRequest, expiry) == 0x30);

}  // namespace qrv
