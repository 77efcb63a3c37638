// QRVEBMS: registration, the frame of the terminal-control entry, and the terminal side of
// task start (KJXBMSTI) and syncpoint (KJXBMSSY).
#include <cstring>

#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "platform/common/export.h"
#include "task/records/task_services.h"
#include "terminal/qrvebms/bms.h"

namespace qrv::bms {

ModuleState& state() {
  static ModuleState s;
  return s;
}

Frame frame() {
  Frame f;
  f.v = state().vector;
  if (f.v == nullptr) return f;
  f.anchor = f.v->anchor;
  f.eib = f.v->eib;
  if (f.anchor == nullptr) return f;
  f.block = f.anchor->blocks;
  f.area = f.anchor->area;
  if (f.block != nullptr) f.tb = f.block->terminal;
  return f;
}

void trace(const Frame& f, uint8_t point, uint8_t kind, const void* ab8) {
  if (f.area == nullptr || f.area->command_trace != 1 || f.anchor == nullptr ||
      f.anchor->kj_trace == nullptr) {
    return;
  }
  TraceEntry e = make_trace(kTraceBms, point, kind, ab8);
  f.anchor->kj_trace(&e);
}

void trace(const Frame& f, uint8_t point, uint8_t kind, const char* label8) {
  trace(f, point, kind, static_cast<const void*>(label8));
}

namespace {

// Entry trace with the frame's command trace switch; the exit trace is the module's own.
constexpr CommandStyle kTerminalStyle{&RegionArea::command_trace, 'X', 0x0F, {'X', 'X'}, false,
                                      false};

constexpr uint8_t kPointExit = 0x0F;

void dispatch(Command& c) {
  const Frame f = frame();
  if (!f.ok()) {
    // A task without a terminal block has no terminal to talk to.
    c.condition(kRespInvreq, kRcodeInvreq);
  } else {
    switch (c.fn) {
      case 0x0404: send(c); break;
      case 0x0402: receive(c); break;
      case 0x0418: erase_all_unprotected(c); break;
      case 0x041C: print(c); break;
      case 0x0414: disconnect(c); break;
      default: c.condition(kRespError, 0); break;
    }
  }
  c.finished = true;
  int32_t rc = c.rc;
  if (NoArgEntry vectc = slot<Slot::Vectc>(*c.v)) rc = vectc();
  uint8_t ab[8] = {};
  std::memcpy(ab, c.eib->eibresp, 4);
  ab[4] = 0;  // no BMS page is ever under construction here
  if (f.tb != nullptr) {
    ab[5] = f.tb->input_available;
    ab[6] = f.tb->output_accumulated;
  }
  trace(f, kPointExit, kKindExit, ab);
  c.rc = rc;
}

}  // namespace
}  // namespace qrv::bms

using namespace qrv;
using namespace qrv::bms;

namespace {

int32_t KJXTCPAP_entry(void** args) {
  return run_command(state().vector, args, kTerminalStyle, dispatch);
}

// Task start: the starting input, if any, is kept for the first receive.
int32_t KJXBMSTI_entry() {
  const Frame f = frame();
  if (!f.ok()) return 0;
  TerminalBlock* tb = f.tb;
  uint8_t ab[8] = {'b', 'm', 's', 't'};
  store_be32(ab + 4, tb->request_length);
  trace(f, 0xD0, kKindEvent, ab);
  state().bms_rows = tb->rows();
  state().bms_columns = tb->columns();
  if (tb->request_length >= 1 && tb->request != nullptr) {
    tb->input_available = 1;
    uint8_t* s = state().stream;
    s[0] = tb->request[0];
    f.eib->eibaid = tb->request[0];
    if (tb->request_length >= 3) {
      s[1] = tb->request[1];
      s[2] = tb->request[2];
      std::memcpy(f.eib->eibcposn, tb->request + 1, 2);
    }
    if (f.v->ebcdic == 1) f.eib->eibaid = latin1_to_ebcdic(f.eib->eibaid);
  } else {
    tb->input_available = 0;
  }
  tb->output_accumulated = 0;
  uint8_t x[8] = {'E', 'X', f.eib->eibresp[2], f.eib->eibresp[3]};
  std::memcpy(x + 4, f.eib->eibrcode, 4);
  trace(f, 0xD4, kKindExit, x);
  return 0;
}

// Syncpoint and task end: at task end the accumulated output (or a disconnect) reaches the
// terminal with request 6, which also tells the terminal side the task is over.
int32_t KJXBMSSY_entry() {
  const Frame f = frame();
  if (!f.ok()) return 0;
  trace(f, 0xC0, kKindEntry, "bms sync");
  if (f.v->task_end_sync == 1) {
    static const char kDisconnect[4] = {'\xFF', 'D', 'I', 'S'};
    if (std::memcmp(f.v->pc.transaction, kDisconnect, 4) == 0) {
      const uint8_t request[3] = {'0', 0, 0};
      accumulate(f, request, 3);
    }
    if (f.tb->output_accumulated != 1) {
      // Starting input nobody read goes back with the task's storage now.
      if (f.tb->request != nullptr && f.v->services != nullptr) {
        f.v->services->storage_free(f.tb->request);
      }
      f.tb->request = nullptr;
      f.tb->request_length = 0;
    }
    hand_over(f, 6);
    if (f.area != nullptr && f.area->request_trace == 1) {
      uint8_t ab[8] = {'b', 'm', 's', ' ', 's', 'y', 'n', 'c'};
      TraceEntry e = make_trace(kTraceBms, 3, kKindEvent, ab);
      if (f.anchor->kj_trace != nullptr) f.anchor->kj_trace(&e);
    }
  }
  trace(f, 0xC1, kKindExit, "bms sync");
  return 0;
}

}  // namespace

// Main entry: keeps the vector and registers the module's entries in their slots.
QRV_EXPORT int32_t QRVEBMS(ExecVector* v) {
  if (v == nullptr) return 0;
  state().vector = v;
  set_slot<Slot::Tcpap>(*v, KJXTCPAP_entry);
  v->slots[static_cast<int>(Slot::Bmsti)] = reinterpret_cast<vosk_proc>(KJXBMSTI_entry);
  v->slots[static_cast<int>(Slot::Bmssy)] = reinterpret_cast<vosk_proc>(KJXBMSSY_entry);
  return 0;
}
