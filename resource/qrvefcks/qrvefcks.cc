// QRVEFCKS: the key-sequenced organisation of file control. The main entry keeps the exec
// entry vector; the front end calls KJXFCKSD by name with the file request block of every
// command on a file of this organisation that passed its checks.
#include "platform/common/export.h"
#include "resource/filectl/organisation.h"
#include "task/records/exec_vector.h"

namespace {
qrv::ExecVector* g_vector = nullptr;
}  // namespace

QRV_EXPORT int32_t QRVEFCKS(qrv::ExecVector* vector) {
  g_vector = vector;
  return 0;
}

QRV_EXPORT int32_t KJXFCKSD(qrv::fc::FileRequestBlock* request) {
  if (g_vector == nullptr) return 0;
  qrv::fc::View view;
  view.eib = g_vector->eib;
  view.anchor = g_vector->anchor;
  view.area = qrv::vector_area(*g_vector);
  return qrv::fc::serve(view, request, qrv::fc::Organisation::KeySequenced);
}
