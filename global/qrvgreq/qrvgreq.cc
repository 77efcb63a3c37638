// qrvgreq: attach to the region (QRVGREQ) and the global request services the anchor
// carries.
#include "global/records/anchor.h"
#include "global/greq/greq.h"
#include "global/schd/schedule.h"
#include "global/tmp/tmp_service.h"
#include "global/xport/xport.h"
#include "global/process_state.h"
#include "global/services.h"
#include "global/records/tmp_request.h"
#include "platform/common/export.h"
#include "global/records/conversation_block.h"

using namespace qrv;

// Declared ahead of QRVGREQ, which takes the addresses of these entries before their definitions
// appear.
QRV_EXPORT int32_t KJ_GREQ(GlobalRequestBlock* block);
QRV_EXPORT int32_t KJ_SCHD(ScheduleRequest* request);
QRV_EXPORT int32_t KJ_TMP(TmpRequest* request);
QRV_EXPORT int32_t KJ_TRACE(TraceEntry* request);
QRV_EXPORT int32_t KJ_SCPGET(StorageRequest* request);
QRV_EXPORT int32_t KJ_SCPFREE(StorageRequest* request);
QRV_EXPORT int32_t KJ_DUMP();
QRV_EXPORT int32_t KJ_SHUT();
QRV_EXPORT int32_t KJ_XPORT(ConversationBlock* block);

QRV_EXPORT int32_t QRVGREQ(GlobalRequestAnchor* anchor) {
  // The library's own entries, taken directly: another module may carry the same names.
  static const ServiceEntries entries{KJ_GREQ,   KJ_SCHD,    KJ_TMP,  KJ_TRACE,
                                      KJ_SCPGET, KJ_SCPFREE, KJ_DUMP, KJ_XPORT};
  // The table is filled by position, so its order must match ServiceEntries. KJ_SCPGET and
  // KJ_SCPFREE share one signature: swapping them would still compile. KJ_SHUT is not in the
  // table, nor does the anchor have a field for it, so callers reach it by its exported name.
  return attach_service(anchor, entries);
}

// This entry and those below pass their argument on unchecked and return the service's code
// unchanged.
QRV_EXPORT int32_t KJ_GREQ(GlobalRequestBlock* block) { return greq_service(block); }

QRV_EXPORT int32_t KJ_SCHD(ScheduleRequest* request) { return schedule_service(request); }

QRV_EXPORT int32_t KJ_TMP(TmpRequest* request) { return tmp_service(request); }

QRV_EXPORT int32_t KJ_TRACE(TraceEntry* request) { return trace_service(request); }
QRV_EXPORT int32_t KJ_SCPGET(StorageRequest* request) { return scpget_service(request); }
QRV_EXPORT int32_t KJ_SCPFREE(StorageRequest* request) { return scpfree_service(request); }
// Takes no request block: the anchor's dump_code and dump_caller describe the next dump, so they
// are set before the call.
QRV_EXPORT int32_t KJ_DUMP() { return dump_service(); }
QRV_EXPORT int32_t KJ_SHUT() { return shut_service(); }

QRV_EXPORT int32_t KJ_XPORT(ConversationBlock* block) { return xport_service(block); }
