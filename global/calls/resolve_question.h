// The in-doubt resolver's question to a partner region, reached by name: KJXRSLVX of the
// function-shipping module (qrvexfpf) takes this record as its one argument, sends "RSLV"
// (the 10-byte EBCDIC word, blank padded) and the unit id to the mirror of `system` in the
// syncpoint flow's form (LL 30, X'12F2', word, id), and reads the mirror's answer:
// "COMMITTED", "PENDING" or "ROLLEDBACK" (EBCDIC). Returns 0 when an answer came.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

struct ResolveQuestion {
  char system[4];        // +0x00 the partner's connection id
  uint8_t unit_id[16];   // +0x04 the system name (8), then the number, big-endian
  uint8_t answer;        // +0x14 out: 1 committed, 2 pending, 3 rolled back; 0 none
  uint8_t reserved[3];
};

static_assert(sizeof(ResolveQuestion) == 24);
static_assert(offsetof(ResolveQuestion, unit_id) == 0x04);
static_assert(offsetof(ResolveQuestion, answer) == 0x14);

}  // namespace qrv
