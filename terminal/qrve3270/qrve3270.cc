// QRVE3270 (single-byte build) and QRVE32DB (double-byte build): the exec-side terminal
// module with its own entries of the global request services.
#include "global/schd/schedule.h"
#include "global/services.h"
#include "global/tmp/tmp_service.h"
#include "platform/common/export.h"
#include "platform/screen/curses_screen.h"
#include "terminal/qrve3270/exec_side.h"

using namespace qrv;

// These exports give the module its own C entry points for the region's services, each passing its
// request block straight to the shared implementation. The same entries are gathered in one table,
// which the build's single registration function hands to the exec side with the opener for the
// screen.
QRV_EXPORT int32_t KJ_GREQ(GlobalRequestBlock* block) { return exec::greq(block); }
QRV_EXPORT int32_t KJ_SCHD(ScheduleRequest* request) { return schedule_service(request); }
QRV_EXPORT int32_t KJ_TMP(TmpRequest* request) { return tmp_service(request); }
QRV_EXPORT int32_t KJ_TRACE(TraceEntry* request) { return trace_service(request); }
QRV_EXPORT int32_t KJ_SCPGET(StorageRequest* request) { return scpget_service(request); }
QRV_EXPORT int32_t KJ_SCPFREE(StorageRequest* request) { return scpfree_service(request); }
QRV_EXPORT int32_t KJ_DUMP() { return dump_service(); }
QRV_EXPORT int32_t KJ_SHUT() { return shut_service(); }

namespace {

std::unique_ptr<ScreenDevice> open_terminal(bool double_byte) {
  std::string why;
  return open_curses_screen(double_byte, 25, 80, &why);
}

// The order is fixed by ServiceEntries, so entries must not be rearranged. The last slot stays
// null.
const ServiceEntries kEntries{KJ_GREQ,   KJ_SCHD,    KJ_TMP,  KJ_TRACE,
                              KJ_SCPGET, KJ_SCPFREE, KJ_DUMP, nullptr};

}  // namespace

#ifdef QRV_DOUBLE_BYTE
// Only one of the two registration entries is compiled; they differ in name and in the double-byte
// flag. The second parameter is not used.
QRV_EXPORT int32_t QRVE32DB(GlobalRequestAnchor* anchor, const uint8_t*) {
  return exec::register_module(anchor, kEntries, true, open_terminal);
}
#else
QRV_EXPORT int32_t QRVE3270(GlobalRequestAnchor* anchor, const uint8_t*) {
  return exec::register_module(anchor, kEntries, false, open_terminal);
}
#endif
