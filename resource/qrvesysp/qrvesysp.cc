// QRVESYSP and KJXSYSPG: the system-programming module's registration, its dispatch over the
// inquiry, change and shutdown commands, and the machinery every handler shares.
#include <cstring>

#include "global/lock.h"
#include "global/process_state.h"
#include "platform/codeset/codeset.h"
#include "platform/common/export.h"
#include "resource/filectl/fc_util.h"
#include "resource/qrvesysp/sysp.h"
#include "task/records/dispatcher.h"

namespace qrv::sysp {

namespace {

// One pointer for the whole module, returned by reference so that QRVESYSP can set it and
// KJXSYSPG_entry can hand it to run_command.
ExecVector*& sysp_vector() {
  static ExecVector* vector = nullptr;
  return vector;
}

// The system-programming style: entry trace on +0x7c, exit trace X'5F'/3 "SP" with the
// first 4 bytes of the response code; vectoring only for a condition or a system abend.
constexpr CommandStyle kSyspStyle{&RegionArea::command_trace, 0x5F, 3, {'S', 'P'}, true, true};

// Answers command codes that are known but have no handler. The caller gets a response it can deal
// with, whereas an unknown code in dispatch ends in a system abend.
void not_yet(Sysp& s) {
  s.fail(kRespNotauth, 100, kRcodeNotauth);
  s.rcode_text("NOTYET");
}

void dispatch(Command& c) {
  // The option bits are decoded once here, so each handler sees the same dump and browse flags and
  // none reads the option bytes for them.
  Sysp s(c);
  switch (c.fn) {
    case 0x4C02: inquire_file(s); break;
    case 0x4E02: inquire_program(s); break;
    case 0x5002: inquire_transaction(s); break;
    case 0x5202:
    case 0x5212: inquire_terminal(s, false); break;
    case 0x5206:
    case 0x5216: inquire_terminal(s, true); break;
    case 0x5402: inquire_system(s); break;
    case 0x5802: inquire_connection(s); break;
    case 0x5C02: inquire_td_queue(s); break;
    case 0x5C06: inquire_ts_queue(s); break;
    case 0x4C04: change_file(s); break;
    case 0x4E04: change_program(s); break;
    case 0x5004: change_transaction(s); break;
    case 0x5204:
    case 0x5214: change_terminal(s); break;
    case 0x5208: change_netname(s); break;
    case 0x5404: change_system(s); break;
    case 0x5804: change_connection(s); break;
    case 0x5C04: change_td_queue(s); break;
    case 0x7602: shutdown(s); break;
    case 0x5E02:
    case 0x5E04:
    case 0x6002:
    case 0x6004: not_yet(s); break;
    default: c.system_abend("FUNC"); break;
  }
}

}  // namespace

Family& family(FamilyId id) {
  // The id is the index, so the rows must stay in the order of FamilyId. The table is static and
  // not const because each row also carries the browse record, which has to last from one command
  // to the next. Terminals and connections share a table but have separate rows, so their browses
  // do not interfere.
  static Family families[kFamilyCount] = {
      {kTmpFiles, kKeyClass1, 8, kRespFilenotfound, 0x0C, Filter::kNone},
      {kTmpPrograms, kKeyClass1, 8, kRespPgmiderr, 0x1B, Filter::kNone},
      {kTmpTransactions, kKeyClass0, 4, 28, 0x1C, Filter::kNone},
      {kTmpQueueNames, kKeyClass1, 8, 44, 0x2C, Filter::kNone},
      {kTmpTdQueues, kKeyClass0, 4, 44, 0x2C, Filter::kNone},
      {kTmpTerminals, kKeyClass0, 4, kRespTermiderr, 0x0B, Filter::kTerminal},
      {kTmpConnectionNames, kKeyClass1, 8, kRespTermiderr, 0x0B, Filter::kTerminal},
      {kTmpTerminals, kKeyClass0, 4, kRespSysiderr, 0x35, Filter::kConnection},
  };
  return families[id];
}

Sysp::Sysp(Command& cmd)
    : c(cmd),
      dump((cmd.opt(4) & 0x80) != 0),
      browse((cmd.opt(6) & 0x80) != 0),
      end_browse((cmd.opt(6) & 0x08) != 0),
      at_name((cmd.opt(6) & 0x04) != 0),
      next((cmd.opt(6) & 0x02) != 0),
      start((cmd.opt(6) & 0x01) != 0) {}

void Sysp::name_argument(int n, uint8_t len, char out[8]) const {
  if (!c.has(n)) {
    // An absent argument becomes eight X'FF' bytes, which keeps it apart from a name that is given
    // but blank.
    std::memset(out, 0xFF, 8);
    return;
  }
  // The key is always 8 bytes: a 4 character name such as ABCD becomes ABCD and four blanks. A
  // length above 8 would overrun the buffer.
  std::memset(out, ' ', 8);
  c.from_app(c.arg(n), out, len);
}

bool passes(const uint8_t* entry, Filter filter) {
  if (filter == Filter::kNone) return true;
  if (entry[0] != 0xF3 || entry[0x2e] == 2) return false;
  // The terminal filter also accepts connections; only the connection filter looks at the state.
  // Callers of the terminal families must therefore be ready for both kinds.
  return filter == Filter::kTerminal || entry[0x2f] == kTermStateConnection;
}

uint32_t terminal_entry_length(const uint8_t* entry) {
  const auto* t = reinterpret_cast<const TerminalEntry*>(entry);
  // State is tested before binding, so a connection that also has a binding still gets the
  // connection length.
  if (t->state == kTermStateConnection) return kConnectionEntryLength;
  if (t->binding != 0 || t->state == kTermStateRemote) return kBoundEntryLength;
  return kTerminalEntryLength;
}

// Looks a name up without touching the browse record, so it can be used in the middle of a browse.
// The name must be 8 bytes, padded, even for families with 4 character names. On failure it
// returns null, sets no response and leaves the extension pointer as it was.
uint8_t* find(Command& c, FamilyId id, const char name[8], void** extension) {
  const Family& f = family(id);
  TmpRequest r{};
  std::memcpy(r.key, name, 8);
  r.function = f.function;
  r.operation = kOpFind;
  r.key_class = f.key_class;
  if (c.anchor == nullptr || c.anchor->kj_tmp == nullptr) return nullptr;
  c.anchor->kj_tmp(&r);
  auto* e = static_cast<uint8_t*>(r.entry);
  // A path whose base is not installed is found; its handler reports the base.
  const bool found = r.result == kTmpDone || (r.result == kTmpFileNotFound && id == kFiles);
  if (!found || e == nullptr || !passes(e, f.filter)) return nullptr;
  if (extension != nullptr) *extension = r.extension;
  return e;
}

namespace {

void not_found(Sysp& s, const Family& f) { s.fail(f.not_found, 1, f.not_found_rcode); }
void end_of_browse(Sysp& s, Family& f) {
  s.fail(kRespEnd, 2, kRcEnd);
  // The ended state is remembered, so further steps answer END without asking the table again,
  // until the browse is ended.
  f.state = kBrowseEnded;
}
void illogic(Sysp& s, uint32_t resp2) { s.fail(kRespIllogic, resp2, kRcIllogic); }

// The name found is given back in argument `n` (the family's length, converted).
void return_name(Sysp& s, const Family& f, int n) {
  // Works from the current key, so it may be called only after the step has updated it.
  if (uint8_t* out = s.c.arg(n)) s.c.to_app(f.current, out, f.name_length);
}

uint8_t* next_entry(Sysp& s, FamilyId id, void** extension) {
  Family& f = family(id);
  for (;;) {
    TmpRequest r{};
    std::memcpy(r.key, f.current, 8);
    r.function = f.function;
    r.operation = kOpBrowse;
    r.key_class = f.key_class;
    s.c.anchor->kj_tmp(&r);
    auto* e = static_cast<uint8_t*>(r.entry);
    if (r.result != kTmpDone || e == nullptr) {
      end_of_browse(s, f);
      return nullptr;
    }
    // The key must be saved before the filter is applied. If a rejected entry did not move the
    // position, the loop would ask for the same entry again for ever.
    std::memcpy(f.current, r.key, 8);
    if (!passes(e, f.filter)) continue;
    if (extension != nullptr) *extension = r.extension;
    return e;
  }
}

}  // namespace

// Null does not always mean failure: a successful start or end of a browse also returns null, with
// no response set. Handlers must therefore just return on null and add no condition of their own.
// When several browse bits are on, next is taken before start and start before end.
uint8_t* locate(Sysp& s, FamilyId id, int name_arg, void** extension) {
  Family& f = family(id);
  Command& c = s.c;
  if (c.anchor == nullptr || c.anchor->kj_tmp == nullptr) {
    not_found(s, f);
    return nullptr;
  }
  // The record belongs to the task that used it last: another owner, or another task of
  // the same process, starts afresh.
  uint32_t owner = 0;
  // Two bytes are copied into a zeroed word, so its numeric value depends on byte order; it is
  // only ever compared for equality.
  std::memcpy(&owner, &c.anchor->session_owner, 2);
  const uint32_t task = c.block != nullptr ? c.block->task_number : 0;
  if (!f.owned || f.owner != owner || f.task != task) {
    f.owned = true;
    f.owner = owner;
    f.task = task;
    std::memset(f.current, 0, 8);
    f.state = kNoBrowse;
  }
  char name[8];
  // A plain inquiry leaves the position and state alone, so the task that is browsing can look up
  // a name of the same family between two steps.
  if (!s.browse) {
    s.name_argument(name_arg, f.name_length, name);
    uint8_t* e = find(c, id, name, extension);
    if (e == nullptr) not_found(s, f);
    return e;
  }
  if (s.next) {
    switch (f.state) {
      case kPositioned: {
        uint8_t* e = next_entry(s, id, extension);
        if (e != nullptr) return_name(s, f, name_arg);
        return e;
      }
      case kStartedAtName: {
        // The first step after a start at a name must return that very entry, so it is found by
        // key. Browsing on from the key would skip it; later steps do that, once the state is
        // kPositioned.
        uint8_t* e = find(c, id, f.current, extension);
        if (e == nullptr) {
          not_found(s, f);
          f.state = kBrowseEnded;
          return nullptr;
        }
        f.state = kPositioned;
        return_name(s, f, name_arg);
        return e;
      }
      case kBrowseEnded: s.fail(kRespEnd, 2, kRcEnd); return nullptr;
      default: illogic(s, 1); return nullptr;
    }
  }
  if (s.start) {
    // A browse that ran to its end still counts as open here, so it has to be ended before a new
    // one can start.
    if (f.state != kNoBrowse) {
      illogic(s, 1);
      return nullptr;
    }
    std::memset(f.current, 0, 8);
    if (s.at_name) {
      s.name_argument(name_arg, f.name_length, name);
      // Only checks that the name exists. On failure the state is still kNoBrowse, so the caller
      // has no browse to end.
      if (find(c, id, name, nullptr) == nullptr) {
        not_found(s, f);
        return nullptr;
      }
      std::memcpy(f.current, name, 8);
      f.state = kStartedAtName;
    } else {
      f.state = kPositioned;
    }
    return nullptr;
  }
  if (s.end_browse) {
    if (f.state == kNoBrowse) {
      illogic(s, 1);
    } else {
      std::memset(f.current, 0, 8);
      f.state = kNoBrowse;
    }
    return nullptr;
  }
  // Reached when the command is marked as a browse but has none of the next, start and end bits.
  illogic(s, kUnknownOption);
  return nullptr;
}

uint8_t* Option::target() const {
  if (inline_form) return entry + 8;
  uint8_t* p = nullptr;
  // The pointer is copied bytewise because its place in the option entry need not be aligned. It
  // may be null, which callers have to test.
  std::memcpy(&p, entry + 8, sizeof p);
  return p;
}

void Out::bytes(const void* data, std::size_t n) {
  done = true;
  // An inline receiver holds 8 bytes: a wider value is refused, nothing written.
  if (o_.inline_form && n > 8) {
    s_.invreq(kUnknownOption);
    return;
  }
  // With a null target the option still counts as answered, but nothing is written.
  if (uint8_t* t = o_.target()) std::memcpy(t, data, n);
}

void Out::text(const void* ascii, std::size_t n) {
  uint8_t buf[64];
  if (n > sizeof buf) n = sizeof buf;
  // Converted into a local buffer first, so that the width check in bytes is made before the
  // receiver is touched.
  s_.c.to_app(ascii, buf, n);
  bytes(buf, n);
}

void Out::blanks(std::size_t n) {
  uint8_t buf[64];
  if (n > sizeof buf) n = sizeof buf;
  // Uses the blank of the caller's code set, because bytes copies without converting.
  std::memset(buf, s_.blank(), n);
  bytes(buf, n);
}

void value_text(const Sysp& s, const Option& o, char* out, std::size_t n) {
  // Blanks are set first, so an option without a target yields an all blank value and not leftover
  // storage.
  std::memset(out, ' ', n);
  if (const uint8_t* t = o.target()) s.c.from_app(t, out, n);
}

// Each successful take needs one give_back on every path, as shutdown does when it refuses the
// region's state. After false nothing is held and give_back must not be called.
bool take(Command& c, const void* entry) {
  return fc::lock_definition(c.anchor, entry, [&c] { serve_participants(c.v); });
}
void give_back(Command& c, const void* entry) { fc::unlock_definition(c.anchor, entry); }

void set_region_state(RegionArea* area, uint8_t state) {
  // If the area lock is not obtained the state stays as it was, and the caller is not told.
  if (lock_area() != 0) return;
  change_region_state(area, state);
  unlock_area();
}

}  // namespace qrv::sysp

using namespace qrv;

int32_t KJXSYSPG_entry(void** args) {
  return run_command(sysp::sysp_vector(), args, sysp::kSyspStyle, sysp::dispatch);
}

// Main entry: keeps the vector and registers KJXSYSPG at +0x44.
QRV_EXPORT int32_t QRVESYSP(ExecVector* v) {
  // Stored before the entry is registered, so a call through the slot always finds the vector set.
  sysp::sysp_vector() = v;
  set_slot<Slot::Syspg>(*v, KJXSYSPG_entry);
  // This module's copy of the lock routines works on the process's area.
  if (v->anchor != nullptr && v->anchor->area != nullptr && process_state().area == nullptr) {
    // Skipped when the state already has an area, so a further call of this entry in the same
    // process does not start it again.
    begin_process_state(v->anchor->area, v->anchor, platform_os_calls());
  }
  return 0;
}
