// A user syncpoint program for tests. QRVUSYNC_FLAGS gives the exit's flags; with
// QRVUSYNC_NOEXIT=1 the flags are set and no exit is installed; with QRVUSYNC_REFUSE=1 the
// exit refuses every commit in phase one (failure := 2). Each call is logged as
// "EXIT <rollback request> <task-end flag>".
#include <string>

#include "outside/syncstubs/stub_log.h"
#include "platform/common/export.h"
#include "task/qrvesync/participants.h"

namespace {

qrv::UserExitRecord* g_record = nullptr;

int32_t user_exit() {
  qrv::UserExitRecord* r = g_record;
  qrv::stubs::log_line("EXIT " + std::to_string(r->rollback) + " " + std::to_string(r->task_end));
  if (r->rollback == 2 && qrv::stubs::env_number("QRVUSYNC_REFUSE", 0) == 1) r->failure = 2;
  return 0;
}

}  // namespace

QRV_EXPORT int32_t QRVUSYNC(qrv::UserExitRecord* record) {
  g_record = record;
  record->flags = static_cast<uint8_t>(qrv::stubs::env_number("QRVUSYNC_FLAGS", 0));
  record->exit = qrv::stubs::env_number("QRVUSYNC_NOEXIT", 0) == 1
                     ? nullptr
                     : reinterpret_cast<vosk_proc>(&user_exit);
  qrv::stubs::log_line("QRVUSYNC");
  return 0;
}
