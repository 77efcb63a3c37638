// QRVEEXIN and KJXBSEAP: the basic command module's registration and dispatch.
#include "global/process_state.h"
#include "platform/common/export.h"
#include "task/qrveexin/exin.h"

namespace qrv {

ExecVector*& exin_vector() {
  static ExecVector* vector = nullptr;
  return vector;
}

int32_t signed_length(const uint8_t* field, bool fullword) {
  if (fullword) return static_cast<int32_t>(load_be32(field));
  return static_cast<int16_t>(load_be16(field));
}

namespace {

void dispatch(Command& c) {
  switch (c.fn) {
    case 0x0202: address(c); break;
    case 0x0208: assign(c); break;
    case 0x0204:
    case 0x020A: handle_condition(c); break;
    case 0x0206: handle_attention(c); break;
    case 0x020C: push_handle(c); break;
    case 0x020E: pop_handle(c); break;
    case 0x0C02: get_storage(c); break;
    case 0x0C04: free_storage(c); break;
    case 0x0E0C: abend(c); break;
    case 0x0E0E: handle_abend(c); break;
    case 0x1402: route<Slot::Jrnwr>(c); break;
    case 0x1404: route<Slot::Jrnwt>(c); break;
    case 0x1602:
      c.v->task_end_sync = 0;
      c.v->rollback = c.opt(6) == 0x80 ? 1 : 0;
      route<Slot::Syncp>(c);
      break;
    case 0x1A04:
    case 0x4802: user_trace(c); break;
    case 0x1C02:
    case 0x7E02: dump_transaction(c); break;
    case 0x7E04: dump_system(c); break;
    case 0x2002: de_edit(c); break;
    case 0x6C02: operator_message(c); break;
    case 0x7402: sign_on(c); break;
    case 0x7404: sign_off(c); break;
    // X'4804' and X'6A02' are unsupported.
    default: c.system_abend("FUNC"); break;
  }
}

}  // namespace
}  // namespace qrv

using namespace qrv;

int32_t KJXBSEAP_entry(void** args) {
  return run_command(exin_vector(), args, kBasicStyle, dispatch);
}

// Main entry: keeps the vector and registers KJXBSEAP at +0x28.
QRV_EXPORT int32_t QRVEEXIN(ExecVector* v) {
  exin_vector() = v;
  set_slot<Slot::Bseap>(*v, KJXBSEAP_entry);
  // This module's copy of the lock and storage routines works on the process's area.
  if (v->anchor != nullptr && v->anchor->area != nullptr && process_state().area == nullptr) {
    begin_process_state(v->anchor->area, v->anchor, platform_os_calls());
  }
  return 0;
}
