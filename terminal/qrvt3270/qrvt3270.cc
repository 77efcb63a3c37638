// QRVT3270 (single-byte build) and QRVT32DB (double-byte build): the entry of the terminal
// process, one parameter handed on to qrvtinit.
#include "platform/common/export.h"
#include "terminal/qrvt3270/front_end.h"

#ifdef QRV_DOUBLE_BYTE
QRV_EXPORT int32_t QRVT32DB(const char* parameter) {
  auto display = qrv::fe::terminal_display(true);
  return qrv::fe::run_double_byte(parameter, *display);
}
#else
QRV_EXPORT int32_t QRVT3270(const char* parameter) {
  auto display = qrv::fe::terminal_display(false);
  return qrv::fe::run_single_byte(parameter, *display);
}
#endif
