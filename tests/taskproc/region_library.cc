// The region library for the task-process tests, first on ZJMODP as qrvgreq: QRVGREQ and the
// global request services assembled from the service routines (KJ_GREQ with connect and
// request 3, KJ_SCHD, KJ_TMP), so that real task processes take work from a real region.
#include "global/records/anchor.h"
#include "global/greq/greq.h"
#include "global/schd/schedule.h"
#include "global/services.h"
#include "global/tmp/tmp_service.h"
#include "platform/common/export.h"
#include "global/records/conversation_block.h"

using namespace qrv;

QRV_EXPORT int32_t KJ_GREQ(GlobalRequestBlock* block) { return greq_service(block); }
QRV_EXPORT int32_t KJ_SCHD(ScheduleRequest* request) { return schedule_service(request); }
QRV_EXPORT int32_t KJ_TMP(TmpRequest* request) { return tmp_service(request); }
QRV_EXPORT int32_t KJ_TRACE(TraceEntry* request) { return trace_service(request); }
QRV_EXPORT int32_t KJ_SCPGET(StorageRequest* request) { return scpget_service(request); }
QRV_EXPORT int32_t KJ_SCPFREE(StorageRequest* request) { return scpfree_service(request); }
QRV_EXPORT int32_t KJ_DUMP() { return dump_service(); }
QRV_EXPORT int32_t KJ_SHUT() { return shut_service(); }
QRV_EXPORT int32_t KJ_XPORT(ConversationBlock* block) {
  block->xport_rc = kXportNothing;
  return 0;
}

QRV_EXPORT int32_t QRVGREQ(GlobalRequestAnchor* anchor) {
  static const ServiceEntries entries{KJ_GREQ,   KJ_SCHD,    KJ_TMP,  KJ_TRACE,
                                      KJ_SCPGET, KJ_SCPFREE, KJ_DUMP, KJ_XPORT};
  return attach_service(anchor, entries);
}
