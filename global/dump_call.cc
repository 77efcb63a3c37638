/*
 * Runs the dump entry by name and cancels its module afterwards, whether or not the call got
 * through.
 */
#include "global/dump_call.h"

#include "platform/loader/loader.h"

namespace qrv {

uint32_t call_dump_module(GlobalRequestAnchor* anchor, bool* ran) {
  int32_t rc = 0;
  LoadStatus status = call_by_name("QRVGDUMP", &rc, anchor);
  if (ran != nullptr) *ran = status.ok();
  loader().cancel("qrvgdump");
  return status.ok() ? static_cast<uint32_t>(rc) : status.code;
}

}  // namespace qrv
