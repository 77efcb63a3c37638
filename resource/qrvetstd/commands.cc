// The beginning of one queue command (after the command frame's): the arguments decoded
// into the working state, the queue's name (converted from EBCDIC for a program working in
// it), the route by system identifier and definition, and the local command by EIBFN.
//
// The application's argument list and argument zero are never written: a command to ship
// works on a private copy of both, whose pointers 1 and 7 address the converted name and
// system identifier, or a remote definition's name and system.
#include <cstring>

#include "global/trace.h"
#include "platform/codeset/codeset.h"
#include "resource/qrvetstd/server.h"

namespace qrv::tstd {

namespace {

inline constexpr uint16_t kTsWrite = 0x0A02;
inline constexpr uint16_t kTsRead = 0x0A04;
inline constexpr uint16_t kTsDelete = 0x0A06;
inline constexpr uint16_t kTdWrite = 0x0802;
inline constexpr uint16_t kTdRead = 0x0804;
inline constexpr uint16_t kTdDelete = 0x0806;

struct Copies {
  vosk_arg0 a0;
  void* list[VOSK_MAX_ARGS + 1];
  char name[8];
  char sysid[4];
  char remote_name[8];
  char remote_sysid[4];
};

void ship(Command& c, Copies& k) {
  ArgListEntry exit = slot<Slot::Tstdx>(*c.v);
  if (exit == nullptr) return c.condition(kRespSysiderr, kRcodeSysiderr);
  c.rc = exit(k.list);
}

}  // namespace

void queue_command(Command& c) {
  Work w(c.v);
  Copies k{};
  k.a0 = c.a0;
  k.list[0] = &k.a0;
  for (int n = 1; n <= VOSK_MAX_ARGS; ++n) k.list[n] = c.has(n) ? c.args[n] : nullptr;

  const bool td = (c.fn >> 8) == 0x08;
  const bool moves_data = c.fn == kTsWrite || c.fn == kTsRead || c.fn == kTdWrite ||
                          c.fn == kTdRead;
  if (c.missing(1)) return;
  if (moves_data && c.missing(2)) return;

  // The name: as given in the EIB resource name, in ASCII for the command.
  const size_t width = td ? 4 : 8;
  std::memset(k.name, ' ', 8);
  std::memcpy(k.name, k.list[1], width);
  std::memcpy(c.eib->eibrsrce, k.name, 8);
  if (c.ebcdic()) {
    if (td) std::memset(c.eib->eibrsrce + 4, 0x40, 4);
    ebcdic_to_latin1(k.list[1], k.name, width);
    k.list[1] = k.name;
  }

  w.locate = (c.opt(4) & 0x01) != 0;
  if (c.has(3)) w.data_length = vosk_be16(c.arg(3));
  if (c.has(2)) {
    if (w.locate) {
      w.locate_target = static_cast<void**>(c.arg<void>(2));
    } else {
      w.data = c.arg(2);
    }
  }

  if (c.has(7)) {
    c.from_app(k.list[7], k.sysid, 4);
    k.list[7] = k.sysid;
    const char* local = c.area != nullptr ? c.area->system_id : "    ";
    if (std::memcmp(k.sysid, local, 4) != 0) return ship(c, k);
  }

  const Args a{k.list, c.opt(6)};
  if (!td && (c.fn == kTsWrite || c.fn == kTsRead || c.fn == kTsDelete)) {
    const QueueNameEntry* remote = nullptr;
    w.set_queue(queues::kTypeTsFirst, k.name);
    if (!locate_ts(w, k.name, &remote)) {
      if (remote == nullptr) return;
      std::memcpy(k.remote_name, remote->remote_name, 8);
      std::memcpy(k.remote_sysid, remote->system_id, 4);
      k.list[1] = k.remote_name;
      k.list[7] = k.remote_sysid;
      c.v->present[0] = c.v->present[6] = 1;
      return ship(c, k);
    }
    if (c.fn == kTsWrite) return ts_write(w, a);
    if (c.fn == kTsRead) return ts_read(w, a);
    return ts_delete(w);
  }
  if (td && (c.fn == kTdWrite || c.fn == kTdRead || c.fn == kTdDelete)) {
    const TdQueueEntry* d = nullptr;
    const TdQueueEntry* remote = nullptr;
    if (!locate_td(w, k.name, &d, &remote)) {
      if (remote == nullptr) return;
      std::memset(k.remote_name, ' ', 8);
      std::memcpy(k.remote_name, remote->terminal_or_remote, 4);
      std::memcpy(k.remote_sysid, remote->transaction_or_system, 4);
      k.list[1] = k.remote_name;
      k.list[7] = k.remote_sysid;
      c.v->present[0] = c.v->present[6] = 1;
      return ship(c, k);
    }
    if (c.fn == kTdWrite) return td_write(w, a, d);
    if (c.fn == kTdRead) return td_read(w, a);
    return td_delete(w);
  }
  c.condition(kRespError, 0);
}

}  // namespace qrv::tstd
