// The shutdown command: the program list table of the shutdown is checked, the region moves
// to shutdown requested (or ended at once), a dump is taken when asked, and the task goes on
// in the quiesce program qrvzcqit instead of returning to its caller.
#include <cstring>

#include "platform/loader/loader.h"
#include "resource/qrvesysp/sysp.h"
#include "global/calls/rd_client.h"

namespace qrv::sysp {

namespace {

constexpr char kQuiesceProgram[8] = {'q', 'r', 'v', 'z', 'c', 'q', 'i', 't'};
constexpr uint8_t kKindTable = 3;

bool no_table(const char suffix[2]) {
  return (suffix[0] == ' ' && suffix[1] == ' ') || (suffix[0] == 0 && suffix[1] == 0) ||
         (suffix[0] == 'N' && suffix[1] == 'O');
}

void trace_rd(const Command& c, const rd::RdClient& rd, uint8_t function, uint8_t type) {
  const uint8_t on = c.sw(&RegionArea::command_trace);
  if (on != 1) return;
  const uint8_t a[4] = {'S', 'P', 'R', function};
  const uint8_t b[4] = {type, rd.cb().result, rd.cb().status[0], rd.cb().status[1]};
  c.trace(on, 0x5F, 0x10, kKindEvent, a, b);
  c.trace(on, 0x5F, 0x11, kKindData, const_cast<rd::RdClient&>(rd).area() + rd::kRdKeyLen - 8);
}

// Whether the table of `suffix` is installed as a table and its definition record reads.
// The file is closed and the access module cancelled on every path after the open.
bool table_readable(Command& c, const char suffix[2]) {
  char name[8];
  std::memset(name, ' ', 8);
  std::memcpy(name, "QRVPLT", 6);
  std::memcpy(name + 6, suffix, 2);
  const auto* p = reinterpret_cast<const ProgramEntry*>(find(c, kPrograms, name));
  if (p == nullptr || p->kind != kKindTable) return false;
  rd::RdClient rd;
  const uint8_t opened = rd.call(rd::kOpenRead);
  trace_rd(c, rd, rd::kOpenRead, 0);
  if (opened != rd::kDone) return false;
  char record_name[8];
  std::memset(record_name, ' ', 8);
  std::memcpy(record_name, suffix, 2);
  const uint8_t read = rd.call(rd::kReadKey,
                               rd::make_key(std::string_view(p->remote_or_group, 8), rd::kPlt,
                                            std::string_view(record_name, 8)));
  trace_rd(c, rd, rd::kReadKey, rd::kPlt);
  rd.finish();
  return read == rd::kDone;
}

// The requesting task goes on in the quiesce program: every level above the base returns at
// once, the base starts the program.
void redirect(ExecVector& v) {
  ProgramLevel* l = v.top;
  for (; l != nullptr && l->depth != 0; l = l->previous) l->set_action(VOSK_ACTION_ABEND);
  if (l == nullptr) return;
  vosk_set_be16(v.eib->eibcalen, 0);
  l->control->next_area = nullptr;
  l->control->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
  l->set_action(VOSK_ACTION_NEXT);
  v.start_kind = kStartTransfer;
  v.keeping = 0;
  v.cancel_mode = 0;
  std::memcpy(v.starting, v.pc.name, 8);
}

}  // namespace

void shutdown(Sysp& s) {
  Command& c = s.c;
  RegionArea* area = c.area;
  if (area == nullptr) {
    s.invreq(1);
    return;
  }
  char suffix[2];
  if (c.has(1)) {
    c.from_app(c.arg(1), suffix, 2);
  } else {
    std::memcpy(suffix, area->plt_suffix, 2);
  }
  if (!no_table(suffix) && !table_readable(c, suffix)) {
    s.invreq(3);
    return;
  }

  if (!take(c, area)) {
    s.invreq(1);
    return;
  }
  // Without immediate only a running region can be asked to shut down; a region still
  // starting is ended only at once.
  const uint8_t state = area->region_state;
  const bool passes = s.start ? state <= kStateRunning : state == kStateRunning;
  if (!passes) {
    give_back(c, area);
    s.invreq(1);
    return;
  }
  std::memcpy(area->plt_suffix, suffix, 2);
  int32_t rc = 0;
  (void)call_by_name("kJ_shut", &rc);
  if (s.start) set_region_state(area, kStateEnded);
  give_back(c, area);

  if (s.dump && c.anchor->kj_dump != nullptr) {
    GlobalRequestAnchor* a = c.anchor;
    std::memset(&a->dump_reason, 0, 16);   // +0x80 .. +0x8f
    a->dump_kind = 8;
    std::memset(a->dump_code, 0, sizeof a->dump_code);
    std::memset(a->dump_caller, 0, sizeof a->dump_caller);
    a->kj_dump();
  }

  ExecVector& v = *c.v;
  std::memcpy(v.pc.name, kQuiesceProgram, 8);
  v.pc.function = kPcProgram;
  v.pc.kind = 0;
  NoArgEntry pcpvr = slot<Slot::Pcpvr>(v);
  if (pcpvr != nullptr) pcpvr();
  if (pcpvr == nullptr || v.pc.result != kPcFound || v.pc.entry == nullptr) {
    s.fail(kRespNotauth, 100, kRcodeNotauth);
    s.rcode_text("NOSHUT");
    return;
  }
  redirect(v);
}

}  // namespace qrv::sysp
