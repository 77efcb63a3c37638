// The global request services of this library, as the qrvgreq module exports them
// (and as other deliverables that carry their own copy of the services call them). Each
// works on the area of process_state() and refuses while the process is not attached.
#pragma once

#include <cstdint>

#include "global/records/anchor.h"

namespace qrv {

// The service pointers an anchor carries.
struct ServiceEntries {
  KjGreqFn greq;
  KjSchdFn schd;
  KjTmpFn tmp;
  KjTraceFn trace;
  KjScpGetFn scpget;
  KjScpFreeFn scpfree;
  KjDumpFn dump;
  KjXportFn xport;
};

// Fills the anchor's header and service pointers (the entries given), after the attach.
void fill_anchor(GlobalRequestAnchor* anchor, const ServiceEntries& entries);

// QRVGREQ: binds the operating-system entries by name (none loaded: 11), attaches through
// qrvgreqi (its code when not 0; the anchor is then left as it was) and fills the anchor.
// A process already attached answers 0 on the same mapping.
int32_t attach_service(GlobalRequestAnchor* anchor, const ServiceEntries& entries);

int32_t trace_service(TraceEntry* request);        // KJ_TRACE
int32_t scpget_service(StorageRequest* request);   // KJ_SCPGET
int32_t scpfree_service(StorageRequest* request);  // KJ_SCPFREE
int32_t dump_service();                            // KJ_DUMP
int32_t shut_service();                            // KJ_SHUT

inline constexpr uint32_t kNotAttached = 8;
inline constexpr int32_t kNoForwardingLibrary = 11;

}  // namespace qrv
