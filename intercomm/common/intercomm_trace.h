// The intercommunication trace of the command modules: one KJ_TRACE entry of `type`, point and
// kind, fields A and B 4 bytes each (null: zeros), while the region's intercommunication trace
// switch is on. The entry is the module's own (one per process).
#pragma once

#include <cstdint>
#include <cstring>

#include "global/records/anchor.h"
#include "global/records/region_area.h"

namespace qrv {

inline bool intercomm_tracing(const GlobalRequestAnchor* a) {
  return a->kj_trace != nullptr && a->area != nullptr && a->area->intercomm_trace == 1;
}

// KJ_TRACE's code, or `rc` unchanged when the switch is off.
inline int32_t intercomm_trace(GlobalRequestAnchor* a, TraceEntry* entry, uint8_t type,
                               uint8_t point, uint8_t kind, const void* fa, const void* fb,
                               int32_t rc) {
  if (!intercomm_tracing(a)) return rc;
  std::memset(entry, 0, sizeof *entry);
  entry->record = 2;
  entry->type = type;
  entry->point = point;
  entry->kind = kind;
  if (fa != nullptr) std::memcpy(entry->a, fa, 4);
  if (fb != nullptr) std::memcpy(entry->b, fb, 4);
  return a->kj_trace(entry);
}

}  // namespace qrv
