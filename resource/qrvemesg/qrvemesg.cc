// QRVEMESG: the message service of a task process. The main entry opens the message file
// through the outside message module qrv0msg (once per process; a file that cannot be opened
// makes the result non-zero, so the process does not start) and registers KJXMSGSR (+0xb4),
// which builds a message block's text and delivers it: to the transient-data queue the block
// names (through the queue command entry) and then to the task's terminal (through the BMS
// command entry, send text). Delivery never reaches the caller: its commands are exempt from
// condition vectoring, and the caller's EIB and command state are kept across them.
#include <cstring>

#include "global/calls/msgblock.h"
#include "global/trace.h"
#include "platform/bytes/bytes.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"
#include "task/records/command_frame.h"

using namespace qrv;
using msg::MsgBlock;

namespace {

constexpr uint8_t kTraceMessage = 0x55;

struct State {
  ExecVector* vector = nullptr;
  CallPin get, error;
};
State& state() {
  static State s;
  return s;
}

void trace(uint8_t point, uint8_t kind, const void* ab8) {
  ExecVector* v = state().vector;
  if (v == nullptr || v->anchor == nullptr || v->anchor->kj_trace == nullptr) return;
  TraceEntry e = make_trace(kTraceMessage, point, kind, ab8);
  v->anchor->kj_trace(&e);
}
void trace_result(uint8_t point, int32_t rc, const MsgBlock& m) {
  uint8_t ab[8];
  store_be32(ab, static_cast<uint32_t>(rc));
  std::memcpy(ab + 4, m.reserved, 4);
  trace(point, kKindError, ab);
}

// One delivery command through `s`, the caller's EIB and command state kept.
void deliver(Slot s, uint16_t fn, const uint8_t presence[2], uint8_t o7, void* const* slots) {
  ExecVector& v = *state().vector;
  ArgListEntry entry = reinterpret_cast<ArgListEntry>(v.slots[static_cast<int>(s)]);
  if (entry == nullptr) {
    trace(0x07, kKindEvent, s == Slot::Bmsap ? "KJXBMSAP" : "KJXTSTDC");
    return;
  }
  vosk_eib saved = *v.eib;
  uint8_t present[16];
  std::memcpy(present, v.present, 16);
  const uint8_t status = v.abend_status, flags = v.command_flags, exempt = v.exempt;
  const uint8_t f29a = v.flag_29a, f29b = v.flag_29b, attention = v.attention_wanted;
  char code[4];
  std::memcpy(code, v.abend_code, 4);

  vosk_arg0 a0{};
  store_be16(a0.fn, fn);
  a0.opt[0] = presence[0], a0.opt[1] = presence[1];
  a0.opt[2] = 0x26;  // X'06' as the callers' commands, X'20': no condition vectoring
  a0.opt[6] = o7;
  void* list[17];
  list[0] = &a0;
  for (int n = 1; n <= 16; ++n) list[n] = slots[n];
  entry(list);

  *v.eib = saved;
  std::memcpy(v.present, present, 16);
  v.abend_status = status, v.command_flags = flags, v.exempt = exempt;
  v.flag_29a = f29a, v.flag_29b = f29b, v.attention_wanted = attention;
  std::memcpy(v.abend_code, code, 4);
}

int32_t send_message(MsgBlock* m) {
  State& st = state();
  if (st.vector == nullptr || m == nullptr) return 1;
  const RegionArea* area = vector_area(*st.vector);
  const bool traced = area != nullptr && area->message_trace == 1;
  if (traced) {
    trace(0x04, kKindEntry, m);
    trace(0x04, kKindEvent, reinterpret_cast<const uint8_t*>(m) + 8);
  }
  char& to_queue = msg::switch_at(*m, 0x0a);
  char& to_terminal = msg::switch_at(*m, 0x0b);
  if (to_queue == '1' || to_terminal == '1') msg::switch_at(*m, msg::kSwitchReturnText) = '1';
  auto get = reinterpret_cast<msg::MsgEntryFn>(st.get.address());
  auto error = reinterpret_cast<msg::MsgEntryFn>(st.error.address());
  int32_t rc = get != nullptr ? get(m) : 2;
  if (rc != 0) {
    trace_result(0x05, rc, *m);
    rc = error != nullptr ? error(m) : rc;
  }
  if (rc == 0) {
    uint8_t length[2];
    std::memcpy(length, m->text_length, 2);
    if (to_queue == '1') {
      void* slots[17] = {};
      slots[1] = &msg::switch_at(*m, 0x0c);
      slots[2] = m->text;
      slots[3] = length;
      static constexpr uint8_t kPresence[2] = {0xE0, 0x00};
      deliver(Slot::Tstdc, 0x0802, kPresence, 0, slots);
    }
    if (to_terminal == '1') {
      uint8_t whole[2] = {0xFF, 0xFE};
      void* slots[17] = {};
      slots[4] = m->text;
      slots[5] = length;
      slots[10] = whole;
      static constexpr uint8_t kPresence[2] = {0x18, 0x40};
      deliver(Slot::Bmsap, 0x1806, kPresence, 0x80, slots);
    }
  }
  if (traced) trace(0x06, kKindExit, m->text_length);
  return rc;
}

}  // namespace

QRV_EXPORT int32_t KJXMSGSR(MsgBlock* block) { return send_message(block); }

QRV_EXPORT int32_t QRVEMESG(ExecVector* v) {
  if (v == nullptr) return 1;
  State& st = state();
  st.vector = v;
  v->slots[static_cast<int>(Slot::Msgsr)] = reinterpret_cast<vosk_proc>(&KJXMSGSR);
  trace(0x01, kKindEntry, "qrvemesg");
  int32_t rc = 2;
  CallPin main, open;
  if (loader().load("qrv0msg").ok() && loader().enter(msg::kQrv0Msg, &main).ok()) {
    reinterpret_cast<int32_t (*)()>(main.address())();
    static_cast<void>(loader().enter(msg::kMgGetMsg, &st.get));
    static_cast<void>(loader().enter(msg::kMgBuildErrMsg, &st.error));
    if (loader().enter(msg::kMgOpenFileRO, &open).ok()) {
      MsgBlock own{};
      std::memset(own.switches, ' ', sizeof own.switches);
      msg::switch_at(own, msg::kSwitchConsole) = '1';
      rc = reinterpret_cast<msg::MsgEntryFn>(open.address())(&own);
      if (rc != 0) trace_result(0x02, rc, own);
    }
  }
  trace(0x03, kKindExit, "qrvemesg");
  return rc;
}
