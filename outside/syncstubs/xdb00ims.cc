// A database participant for tests: logs "XDB00IMS COMMIT  " or "XDB00IMS ROLLBACK".
#include <string>

#include "outside/syncstubs/stub_log.h"
#include "platform/common/export.h"
#include "task/qrvesync/participants.h"

QRV_EXPORT int32_t XDB00IMS(qrv::ImsRecord* r) {
  qrv::stubs::log_line("XDB00IMS " + std::string(r->action, 8));
  return 0;
}
