// The in-doubt resolver's question to a partner region, reached by name: KJXRSLVX of the
// function-shipping module (qrvexfpf) takes this record as its one argument, sends "RSLV"
// (the 10-byte EBCDIC word, blank padded) and the unit id to the mirror of `system` in the
// syncpoint flow's form (LL 30, X'12F2', word, id), and reads the mirror's answer:
// "COMMITTED", "PENDING" or "ROLLEDBACK" (EBCDIC). Returns 0 when an answer came.
//
// `step` 0 asks and ends the conversation (abnormally after "COMMITTED", so the partner keeps
// its commit record). A resolver that acts on a "COMMITTED" asks with step 1, which then
// keeps the conversation, and ends it with step 2 once the commit is durable here (normally:
// the partner may drop its commit record) or step 3 (abnormally: the partner keeps it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

struct ResolveQuestion {
  char system[4];        // +0x00 the partner's connection id
  uint8_t unit_id[16];   // +0x04 the system name (8), then the number, big-endian
  uint8_t answer;        // +0x14 out: 1 committed, 2 pending, 3 rolled back; 0 none
  uint8_t step;          // +0x15 0 ask and end, 1 ask and keep, 2 end normally, 3 end abnormally
  uint8_t reserved[2];
};

static_assert(sizeof(ResolveQuestion) == 24);
static_assert(offsetof(ResolveQuestion, unit_id) == 0x04);
static_assert(offsetof(ResolveQuestion, answer) == 0x14);
static_assert(offsetof(ResolveQuestion, step) == 0x15);

inline constexpr uint8_t kResolveAskAndEnd = 0;
inline constexpr uint8_t kResolveAskAndKeep = 1;
inline constexpr uint8_t kResolveEndNormally = 2;
inline constexpr uint8_t kResolveEndAbnormally = 3;

}  // namespace qrv
