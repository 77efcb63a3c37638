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

// The end of both entries: condition vectoring unless the command ended itself, then the
// exit trace with the page-build flag and the terminal block's flags.
void finish(Command& c, const Frame& f) {
  int32_t rc = c.rc;
  if (c.finished) return;  // ended by a routine with its own exit trace
  if (NoArgEntry vectc = slot<Slot::Vectc>(*c.v)) rc = vectc();
  c.finished = true;
  uint8_t ab[8] = {};
  std::memcpy(ab, c.eib->eibresp, 4);
  ab[4] = state().page.build ? 1 : 0;
  if (f.tb != nullptr) {
    ab[5] = f.tb->input_available;
    ab[6] = f.tb->output_accumulated;
  }
  trace(f, kPointExit, kKindExit, ab);
  c.rc = rc;
}

void dispatch_terminal(Command& c) {
  const Frame f = frame();
  if (!f.ok()) {
    // A task without a terminal block has no terminal to talk to.
    c.condition(kRespInvreq, kRcodeInvreq);
  } else if (state().page.build) {
    refuse(c);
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
  finish(c, f);
}

void dispatch_bms(Command& c) {
  const Frame f = frame();
  switch (c.fn) {
    case 0x1802: receive_map(c); break;
    case 0x1804: send_map(c); break;
    case 0x1806: send_text(c); break;
    case 0x1808: send_page(c); break;
    case 0x180A: purge_message(c); break;
    case 0x1812: send_control(c); break;
    default: c.condition(kRespError, 0); break;
  }
  finish(c, f);
}

}  // namespace
}  // namespace qrv::bms

using namespace qrv;
using namespace qrv::bms;

namespace {

int32_t KJXTCPAP_entry(void** args) {
  return run_command(state().vector, args, kTerminalStyle, dispatch_terminal);
}

int32_t KJXBMSAP_entry(void** args) {
  return run_command(state().vector, args, kTerminalStyle, dispatch_bms);
}

// A command record for the work the task-life entries do on the page message.
Command task_command(const Frame& f) {
  Command c;
  c.v = f.v;
  c.anchor = f.anchor;
  c.block = f.block;
  c.area = f.area;
  c.eib = f.eib;
  return c;
}

// Fresh page and set tables for a task; null where no storage was obtained.
void obtain_tables(const Frame& f) {
  PageState& p = state().page;
  TaskServices* ts = f.v->services;
  p.page_table = ts != nullptr ? static_cast<uint8_t*>(ts->storage_get(kPageTableSize, kClassTables))
                               : nullptr;
  p.set_table = ts != nullptr ? static_cast<void**>(ts->storage_get(kSetTableSize, kClassTables))
                              : nullptr;
  if (p.page_table == nullptr || p.set_table == nullptr) trace(f, 0xD2, kKindError, "bms nstg");
  if (p.page_table != nullptr) std::memset(p.page_table, 0xFF, kPageTableSize);
  if (p.set_table != nullptr) std::memset(static_cast<void*>(p.set_table), 0, kSetTableSize);
  p.set_next = 1;
  p.restart_due = false;
  p.build = false;
  p.page = 1;
  p.paged = false;
}

// Task start: the starting input, if any, is kept for the first receive.
int32_t KJXBMSTI_entry() {
  const Frame f = frame();
  if (f.v == nullptr) return 0;
  state().conversation_lost = false;
  obtain_tables(f);
  if (!f.ok()) {
    state().bms_rows = 24;
    state().bms_columns = 80;
    return 0;
  }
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
  if (f.v == nullptr || f.eib == nullptr) return 0;
  trace(f, 0xC0, kKindEntry, "bms sync");
  PageState& p = state().page;
  if (p.build) {
    // A commit finishes the message; a rollback drops it (a paging one with its queue), so
    // that no output of backed-out work reaches the operator.
    Command c = task_command(f);
    const vosk_eib saved = *f.eib;
    if (f.v->rollback == 1) {
      purge(c);
    } else {
      finish_message(c);
    }
    *f.eib = saved;
    p.build = false;
    p.page = 1;
  }
  p.restart_due = true;
  if (f.v->task_end_sync == 1) {
    // The tables go with the task's storage; the next task start obtains new ones.
    p.page_table = nullptr;
    p.set_table = nullptr;
  }
  if (!f.ok()) return 0;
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
    end_principal_conversation(f);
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

// Main entry: keeps the vector and registers the module's entries in their slots (+0x2c
// KJXBMSAP, +0x30 KJXTCPAP, +0x5c KJXBMSTI, +0x60 KJXBMSSY, +0xb0 KJX62SRV).
QRV_EXPORT int32_t QRVEBMS(ExecVector* v) {
  if (v == nullptr) return 0;
  state().vector = v;
  set_slot<Slot::Bmsap>(*v, KJXBMSAP_entry);
  set_slot<Slot::Tcpap>(*v, KJXTCPAP_entry);
  v->slots[static_cast<int>(Slot::Bmsti)] = reinterpret_cast<vosk_proc>(KJXBMSTI_entry);
  v->slots[static_cast<int>(Slot::Bmssy)] = reinterpret_cast<vosk_proc>(KJXBMSSY_entry);
  v->slots[static_cast<int>(Slot::Srv62)] = reinterpret_cast<vosk_proc>(KJX62SRV_entry);
  return 0;
}

// The stored page a page-table entry names: the low three bytes less 1024 are the entry's
// position in the set table (1, 5, 9, ...). Anything else gives null.
QRV_EXPORT int32_t QRVKJSET(const void* id, void** out) {
  if (out == nullptr) return 0;
  const PageState& p = state().page;
  void* result = nullptr;
  if (id != nullptr && p.set_table != nullptr) {
    const int64_t n = static_cast<int64_t>(load_be32(id) & 0xFFFFFF) - 1024;
    if (n >= 1 && n < p.set_next && (n - 1) % 4 == 0) result = p.set_table[(n - 1) / 4];
  }
  return_pointer(out, result);
  return 0;
}
