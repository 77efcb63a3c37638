// QRVESYNC, KJXSYNCP and KJXSYNCT: the syncpoint module of a task process.
#include <memory>

#include "platform/common/export.h"
#include "task/qrvesync/syncpoint.h"

namespace {

std::unique_ptr<qrv::Syncpoint>& module_syncpoint() {
  static std::unique_ptr<qrv::Syncpoint> s;
  return s;
}

int32_t syncp_slot(void**) {
  auto& s = module_syncpoint();
  return s ? s->take() : 1;
}

}  // namespace

// Keeps the vector, registers KJXSYNCP and lets qrvusync install the user exit.
QRV_EXPORT int32_t QRVESYNC(qrv::ExecVector* v) {
  module_syncpoint() = std::make_unique<qrv::Syncpoint>(v);
  return module_syncpoint()->initialise(syncp_slot);
}

// Ends the task's unit of work: commit or roll back as vector +0x10a asks.
QRV_EXPORT int32_t KJXSYNCP() { return syncp_slot(nullptr); }

// Reports syncpoint failure 12.
QRV_EXPORT int32_t KJXSYNCT() {
  auto& s = module_syncpoint();
  return s ? s->report_failure_12() : 1;
}
