// qrvgreq: attach to the region (QRVGREQ) and the global request services the anchor
// carries. KJ_GREQ, KJ_SCHD, KJ_TMP and KJ_XPORT answer as refusals for now: the process
// can attach, trace, take and give back storage, dump and request shutdown.
#include "global/anchor.h"
#include "global/process_state.h"
#include "global/services.h"
#include "global/tmp_request.h"
#include "platform/common/export.h"
#include "terminal/records/conversation_block.h"

using namespace qrv;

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
  return attach_service(anchor, entries);
}

QRV_EXPORT int32_t KJ_GREQ(GlobalRequestBlock* block) {
  block->response = process_state().attached() ? 2 : kNotAttached;
  return 0;
}

QRV_EXPORT int32_t KJ_SCHD(ScheduleRequest*) { return 1; }

QRV_EXPORT int32_t KJ_TMP(TmpRequest* request) {
  request->result = kTmpInvalidOperation;
  return 0;
}

QRV_EXPORT int32_t KJ_TRACE(TraceEntry* request) { return trace_service(request); }
QRV_EXPORT int32_t KJ_SCPGET(StorageRequest* request) { return scpget_service(request); }
QRV_EXPORT int32_t KJ_SCPFREE(StorageRequest* request) { return scpfree_service(request); }
QRV_EXPORT int32_t KJ_DUMP() { return dump_service(); }
QRV_EXPORT int32_t KJ_SHUT() { return shut_service(); }

QRV_EXPORT int32_t KJ_XPORT(ConversationBlock* block) {
  block->xport_rc = kXportNothing;
  return 0;
}
