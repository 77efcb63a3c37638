// Return, transfer of control, link, internal call and return, and the page hand-off.
#include "global/trace.h"
#include "task/qrvepctc/locate.h"
#include "task/qrvepctc/pctc.h"
#include "task/records/eib_fields.h"
#include "task/records/program_names.h"
#include "task/records/task_services.h"
#include "global/records/terminal_block.h"

// Decides which program runs next without calling it: the routines leave an entry, an area and an
// action in control records, and the kind of start in the vector. Transfer, link and call check
// the name, length and definition, search the active and kept levels, save or cancel an earlier
// copy, and locate the module. The control record is changed only after that, so a failed step
// starts nothing. Return commands only set actions on the levels below.
int32_t KJXPCPVR_entry();

namespace qrv {
namespace {

constexpr uint8_t kClassCommarea = 0xD7;
constexpr uint32_t kPiece = 60000;

// Names are fixed 8-byte fields without a terminator, so padding takes part in the comparison.
bool same_name(const ProgramLevel* l, const char* name) {
  return std::memcmp(l->name, name, 8) == 0;
}

// The outcome of the definition check and the activity search.
struct Target {
  char name[8];
  uint8_t reentrant = 0;     // A
  int here = 0;              // H: 0 not found, 1 active here, 2 listed here
  ProgramLevel* here_block = nullptr;
  int outside = 0;           // O: 0 not found, 1 active outside, 2 listed outside
  ProgramLevel* outside_block = nullptr;
  // Stays null when no definition is installed, which is not an error.
  ProgramEntry* definition = nullptr;
};

// The definition check of the name at vector +0x18c. False: a condition is set.
bool definition_check(Command& c, Target& t) {
  ExecVector& v = *c.v;
  ProgramEntry* p = lookup_definition(v);
  t.definition = p;
  t.reentrant = 0;
  // Without a definition the command goes on as not reentrant, and the file search decides whether
  // the program exists.
  if (p == nullptr) return true;
  if (p->disabled == 1) {
    c.condition(kRespPgmiderr, kRcodePgmiderr, 2);
    return false;
  }
  const uint8_t* sec = c.anchor->security;
  // One common bit in any of the three key bytes is enough. Key 00 40 00 passes against 00 60 00,
  // since 40 & 60 is 40, and fails against 00 20 00. A key of zeros needs no authority.
  if (sec[3] == 1 && (p->security_key[0] | p->security_key[1] | p->security_key[2]) != 0 &&
      (p->security_key[0] & sec[0]) == 0 && (p->security_key[1] & sec[1]) == 0 &&
      (p->security_key[2] & sec[2]) == 0) {
    c.condition(kRespNotauth, kRcodeNotauth);
    return false;
  }
  // Kind 2 is let through, because link_command sends such a program to another system.
  if (p->kind == 1 || p->kind == 3) {
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return false;
  }
  t.reentrant = p->reentrant;
  return true;
}

// Looks at the current logical level first, then at the levels outside it. The block with call
// depth 0 ends the first walk but is itself compared before the break.
void activity_search(ExecVector& v, Target& t) {
  for (ProgramLevel* l = v.top; l != nullptr; l = l->previous) {
    if (same_name(l, t.name)) {
      t.here = 1;
      t.here_block = l;
      break;
    }
    if (l->call_depth == 0) break;
  }
  // Kept blocks are searched only when no active one was found, so an active program wins over a
  // kept one.
  if (t.here == 0) {
    for (ProgramLevel* k = v.logical->kept; k != nullptr; k = k->kept) {
      if (same_name(k, t.name)) {
        t.here = 2;
        t.here_block = k;
        break;
      }
    }
  }
  for (ProgramLevel* l = v.logical->previous; l != nullptr && l->depth != 0; l = l->previous) {
    if (same_name(l, t.name)) {
      t.outside = 1;
      t.outside_block = l;
      return;
    }
    // Only the nearest kept match is remembered, and the walk goes on: an active match further out
    // replaces it and changes the result from 2 to 1.
    if (t.outside_block == nullptr && l->call_depth == 0) {
      for (ProgramLevel* k = l->kept; k != nullptr; k = k->kept) {
        if (same_name(k, t.name)) {
          t.outside = 2;
          t.outside_block = k;
          break;
        }
      }
    }
  }
}

// Saves the working storage of `b` into its logical level's paging file; "IRST" when the
// file cannot take it.
bool save_storage(Command& c, ProgramLevel* b) {
  // A block already saved is not written again, since its first copy in the file is still the one
  // recorded.
  if (b == nullptr || b->saved == 1) return true;
  ExecVector& v = *c.v;
  ProgramLevel* l = b->logical;
  VirtualFiles& files = v.services->files();
  if (l == nullptr) {
    c.system_abend("IRST");
    return false;
  }
  // One paging file serves all blocks of a logical level and is opened at the first save; handle 0
  // means not open yet.
  if (l->paging_handle == 0) {
    v.paging_status = files.open(&l->paging_handle);
    l->paging_position = 0;
    if (v.paging_status != kVfOk) {
      l->paging_handle = 0;
      c.system_abend("IRST");
      return false;
    }
  }
  b->saved = 1;
  // The start position is noted before the writes below move the level's position on.
  b->saved_position = l->paging_position;
  uint32_t length = b->control != nullptr ? vosk_be32(b->control->ws_length) : 0;
  const auto* p = static_cast<const uint8_t*>(b->working_storage);
  // A block without working storage writes nothing but still counts as saved.
  if (p == nullptr) length = 0;
  // Storage goes out in pieces of at most 60000 bytes: 150000 bytes take writes of 60000, 60000
  // and 30000.
  while (length != 0) {
    const uint32_t piece = length <= kPiece ? length : kPiece;
    if (files.write(l->paging_handle, l->paging_position, p, piece) != kVfOk) {
      c.system_abend("IRST");
      return false;
    }
    l->paging_position += piece;
    p += piece;
    length -= piece;
  }
  return true;
}

// Locating a loaded module reuses it, so it has to be cancelled first when the program must start
// from a new copy. A name that is not loaded is left alone.
void cancel_module(ExecVector& v, const char* name) {
  ProgramModules& modules = v.services->modules();
  if (ProgramModule* m = modules.find_name(std::string_view(name, 8))) modules.cancel(m);
}

// Locates the target's module: the entry in vector +0x188, else PGMIDERR 3.
bool locate_target(Command& c, const Target& t) {
  if (locate_module(*c.v, t.name) == kPcFound) return true;
  c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
  return false;
}

// The common start of transfer, link and call: name, length check, definition check.
// `length` gets argument 2 (0 without argument 3). False: the command has ended.
bool prepare(Command& c, Target& t, int32_t* length) {
  // Only transfer puts the program name into the EIB's resource field.
  if (!program_argument(c, t.name, c.fn == 0x0E04)) return false;
  *length = 0;
  // Argument 2 counts only when there is an area. It is a signed halfword, so X'8000' is -32768
  // and ends in a length condition.
  if (c.has(3)) {
    if (c.missing(2)) return false;
    *length = static_cast<int16_t>(load_be16(c.arg(2)));
    if (*length < 0) {
      c.condition(kRespLengerr, kRcodeLengerr);
      return false;
    }
  }
  // The definition lookup reads the name from the vector, so it must be there before the check.
  std::memcpy(c.v->pc.name, t.name, 8);
  return definition_check(c, t);
}

TerminalBlock* terminal(const Command& c) {
  TerminalBlock* t = c.block != nullptr ? c.block->terminal : nullptr;
  return t != nullptr && t->state() != 0 ? t : nullptr;
}

void clear_next_transaction(const Command& c) {
  // The block's terminal is used directly, without the state test in terminal(), so the field is
  // cleared even where that function finds no usable terminal.
  if (c.block != nullptr && c.block->terminal != nullptr) {
    std::memset(c.block->terminal->image + TerminalBlock::kPendingTransaction, 0, 4);
  }
}

// Every invoking block of the current logical level gives control back at once; the first
// block of another level continues.
void unwind(ExecVector& v) {
  ProgramLevel* top = v.top;
  top->set_action(VOSK_ACTION_CONTINUE);
  // With depths 2, 2, 2, 1 from the top, the second and third blocks give control back and the
  // block of depth 1 continues. Blocks below it are not touched.
  for (ProgramLevel* l = top->previous; l != nullptr; l = l->previous) {
    if (l->depth != top->depth) {
      l->set_action(VOSK_ACTION_CONTINUE);
      return;
    }
    l->set_action(VOSK_ACTION_NEXT);
  }
}

// A copy of a communication area in task storage; "MCOM" when there is none.
void* copy_area(Command& c, const void* area, int32_t length) {
  void* copy = c.v->services->storage_get(static_cast<uint32_t>(length), kClassCommarea);
  const uint8_t on = c.sw(&RegionArea::request_trace);
  if (copy == nullptr) {
    const uint8_t a[4] = {'C', 'A', 1, ' '};
    uint8_t b[4];
    store_be32(b, static_cast<uint32_t>(length));
    c.trace(on, 0x43, 0x11, 9, a, b);
    c.system_abend("MCOM");
    return nullptr;
  }
  c.trace(on, 0x43, 0x10, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy)),
          static_cast<uint32_t>(length));
  // A zero length still gets a block, so a null return means only that storage could not be had.
  if (length > 0) std::memcpy(copy, area, static_cast<std::size_t>(length));
  return copy;
}

// A link to another system through KJXFILEX with slots 1 and 7 pointing at `name` and
// `system`; the caller's slots are put back afterwards.
void remote_link(Command& c, const char* name, const char* system) {
  ExecVector& v = *c.v;
  ArgListEntry filex = slot<Slot::Filex>(v);
  if (filex == nullptr) {
    c.condition(kRespSysiderr, kRcodeSysiderr);
    return;
  }
  // The new pointers refer to the caller's locals or parameters, so they must not stay in the
  // program's argument list after the call.
  void* const slot1 = c.args[1];
  void* const slot7 = c.args[7];
  c.args[1] = const_cast<char*>(name);
  c.args[7] = const_cast<char*>(system);
  c.rc = filex(c.args);
  c.args[1] = slot1;
  c.args[7] = slot7;
  v.top->set_action(VOSK_ACTION_CONTINUE);
}

}  // namespace

ProgramEntry* lookup_definition(ExecVector& v) {
  // Old values are cleared first and the answer is read from the vector; the service's return code
  // is not used.
  v.pc.kind = 0;
  v.pc.function = kPcProgramOnly;
  v.pc.program_def = nullptr;
  KJXPCPVR_entry();
  return v.pc.kind == kPcNone ? nullptr : v.pc.program_def;
}

bool program_argument(Command& c, char name[8], bool resource) {
  if (c.missing(1)) return false;
  // The resource name is stored before the name is checked, so the EIB shows it even when the
  // command is refused.
  if (resource) std::memcpy(c.eib->eibrsrce, c.arg(1), 8);
  c.from_app(c.arg(1), name, 8);
  if (!usable_program_name(std::string_view(name, 8))) {
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return false;
  }
  return true;
}

// A next transaction needs a terminal, and an area also needs logical depth 1. These refusals
// clear any pending transaction, so a failed return does not leave an earlier one waiting.
void return_command(Command& c) {
  ExecVector& v = *c.v;
  TerminalBlock* t = terminal(c);
  if (c.has(1) && t == nullptr) {
    clear_next_transaction(c);
    c.condition(kRespInvreq, kRcodeInvreq);
    return;
  }
  if (c.has(3)) {
    if (v.top->depth != 1 || t == nullptr) {
      clear_next_transaction(c);
      c.condition(kRespInvreq, kRcodeInvreq);
      return;
    }
    if (c.missing(2)) return;
    const int32_t length = static_cast<int16_t>(load_be16(c.arg(2)));
    if (length < 0) {
      clear_next_transaction(c);
      c.condition(kRespLengerr, kRcodeLengerr);
      return;
    }
    // The terminal block holds on to the area after this program has returned, so it gets a copy
    // and not the program's own storage.
    void* copy = copy_area(c, c.arg(3), length);
    if (copy == nullptr) {
      clear_next_transaction(c);
      return;
    }
    t->comm_area = copy;
    t->comm_length = static_cast<uint32_t>(length);
  } else if (v.top->depth == 1 && t != nullptr) {
    // A return from the first level without an area drops the one left before, so it is not passed
    // on to the next transaction.
    t->comm_area = nullptr;
    t->comm_length = 0;
  }
  if (c.has(1)) {
    // Set after every check that can refuse the command; the first test has already ensured that
    // the terminal exists here.
    c.from_app(c.arg(1), t->image + TerminalBlock::kPendingTransaction, 4);
  }
  unwind(v);
}

// Gives control back exactly as a return does, but without touching the terminal's area or pending
// transaction.
void internal_return(Command& c) { unwind(*c.v); }

void transfer_command(Command& c) {
  ExecVector& v = *c.v;
  Target t;
  int32_t length = 0;
  if (!prepare(c, t, &length)) return;
  // The block that invoked this logical level; it will start the target after the level's own
  // blocks have ended.
  ProgramLevel* base = v.logical->previous;
  activity_search(v, t);
  const int H = t.here, O = t.outside, A = t.reentrant;
  // A program that is not reentrant cannot start again while an outer level is still running it.
  if (O == 1 && A == 0) {
    c.system_abend("RPPT");
    return;
  }
  if (O != 0 && !save_storage(c, t.outside_block)) return;
  // A kept copy is cancelled so that the target starts anew, but not when an outer level is
  // running the same program. A copy active in this level is left to the cancel mode set below.
  if ((H == 0 && O == 2 && A == 0) || (H == 2 && O != 1)) cancel_module(v, t.name);
  if (!locate_target(c, t)) return;

  void* area = nullptr;
  if (c.has(3)) {
    vosk_control* own = v.top->control;
    // An area passed on unchanged, with the same address and length, needs no copy. Any other area
    // may lie in storage of the program that is ending, so it is copied.
    if (c.arg(3) == own->received && vosk_be16(own->commarea_length) == length) {
      area = own->received;
    } else if ((area = copy_area(c, c.arg(3), length)) == nullptr) {
      return;
    }
  }
  // The blocks above the base end one after another; the base then takes the entry and area set
  // below.
  for (ProgramLevel* l = v.top; l != nullptr && l != base; l = l->previous) {
    l->set_action(VOSK_ACTION_NEXT);
  }
  set_eib_calen(c.eib, static_cast<uint16_t>(length));
  base->control->next_area = area;
  base->control->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
  base->set_action(VOSK_ACTION_NEXT);

  // For a target active in this level the mode is 1, or 2 when reentrant. It is 0 when an outer
  // level is running it too, or when it is not active here.
  v.cancel_mode = H != 1 ? 0 : O == 1 ? 0 : A == 1 ? 2 : 1;
  if (H == 1 && t.here_block == v.logical) v.logical->keep_loaded = A == 1 ? 1 : 0;
  // For a reentrant target found nowhere this gives 1, and 2 if it is kept outside. A target
  // active outside gives 3, and the remaining cases 0.
  v.keeping = O == 1 ? 3 : (H == 0 && A == 1) ? (O == 2 ? 2 : 1) : 0;
  v.start_kind = kStartTransfer;
  std::memcpy(v.starting, t.name, 8);
}

void link_command(Command& c) {
  ExecVector& v = *c.v;
  Target t;
  if (!program_argument(c, t.name, false)) return;
  if (const uint8_t* sysid = c.arg(7)) {
    char id[4];
    c.from_app(sysid, id, 4);
    // A system name equal to the region's own is handled as a local link. Without a region there
    // is nothing to compare with, so the request goes out.
    if (c.area == nullptr || std::memcmp(id, c.area->system_id, 4) != 0) {
      remote_link(c, t.name, id);
      return;
    }
  }
  int32_t length = 0;
  if (c.has(3)) {
    if (c.missing(2)) return;
    length = static_cast<int16_t>(load_be16(c.arg(2)));
    if (length < 0) {
      c.condition(kRespLengerr, kRcodeLengerr);
      return;
    }
  }
  std::memcpy(v.pc.name, t.name, 8);
  if (!definition_check(c, t)) return;
  if (t.definition != nullptr && t.definition->kind == 2) {
    char remote[8], system[4];
    // The definition holds the name and system to use on the other side, and these replace the
    // ones the program gave.
    std::memcpy(remote, t.definition->remote_or_group, 8);
    std::memcpy(system, t.definition->system_id, 4);
    remote_link(c, remote, system);
    return;
  }
  activity_search(v, t);
  const int H = t.here, O = t.outside, A = t.reentrant;
  if (A == 0 && (H == 1 || O == 1)) {
    c.system_abend("RPPT");
    return;
  }
  // Only one block is saved, and a match in the current level takes precedence over one outside
  // it.
  if (H != 0) {
    if (!save_storage(c, t.here_block)) return;
  } else if (O != 0 && !save_storage(c, t.outside_block)) {
    return;
  }
  // An active copy of a program that is not reentrant has already ended in RPPT, so only a kept
  // copy can be cancelled here.
  if (A == 0 && (H == 2 || O == 2)) cancel_module(v, t.name);
  if (!locate_target(c, t)) return;

  vosk_control* record = v.top->control;
  // The linking program stays active below the target, so its area is passed by address and not
  // copied as in a transfer.
  record->next_area = c.has(3) ? c.arg(3) : nullptr;
  set_eib_calen(c.eib, static_cast<uint16_t>(length));
  // For a reentrant target: 1 when found nowhere, 3 when active at either place, 2 when only kept.
  v.keeping = A == 0 ? 0 : (H == 0 && O == 0) ? 1 : (H == 1 || O == 1) ? 3 : 2;
  v.start_kind = kStartLink;
  record->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
  std::memcpy(v.starting, t.name, 8);
  record->action[0] = 0;
  record->action[1] = VOSK_ACTION_NEXT;
}

void call_command(Command& c) {
  ExecVector& v = *c.v;
  if (c.missing(1) || c.missing(2) || c.missing(3)) return;
  Target t;
  int32_t length = 0;
  if (!prepare(c, t, &length)) return;
  activity_search(v, t);
  const int H = t.here, O = t.outside, A = t.reentrant;
  // A program may not call itself, directly or through others, within one logical level, whether
  // reentrant or not.
  if (H == 1) {
    c.system_abend("CURE");
    return;
  }
  if (O == 1 && A == 0) {
    c.system_abend("RPPT");
    return;
  }
  // A target kept in this level is entered again with its storage as it stands, so it is neither
  // saved nor cancelled.
  if (H == 0 && O != 0 && !save_storage(c, t.outside_block)) return;
  if (A == 0 && H == 0 && O == 2) cancel_module(v, t.name);
  if (!locate_target(c, t)) return;

  vosk_control* record = v.top->control;
  record->next_area = c.arg(3);
  set_eib_calen(c.eib, static_cast<uint16_t>(length));
  v.keeping = (A == 1 && H == 0) ? (O == 0 ? 1 : 2) : 0;
  record->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
  std::memcpy(v.starting, t.name, 8);
  record->action[0] = 0;
  record->action[1] = VOSK_ACTION_NEXT;
  if (H == 2) {
    // The kept chain has links in one direction only, so the block before the target is found by
    // walking from the level's first block. In a chain of logical, X, Y with target Y, the result
    // is X. The target came from this same chain, so the walk finds it.
    ProgramLevel* before = v.logical;
    while (before != nullptr && before->kept != t.here_block) before = before->kept;
    v.kept_predecessor = before;
    v.reenter = t.here_block;
    v.start_kind = kStartReenter;
  } else {
    v.start_kind = kStartCall;
  }
}

// Starts a fixed program as a link, with no activity search, storage save or area.
void page_handoff(Command& c) {
  ExecVector& v = *c.v;
  static const char kPager[8] = {'q', 'r', 'v', 'z', 'c', 's', 'p', 'g'};
  Target t;
  std::memcpy(t.name, kPager, 8);
  std::memcpy(v.pc.name, kPager, 8);
  definition_check(c, t);  // a condition it sets stays; the hand-off goes on
  if (locate_module(v, kPager) == kPcFound) {
    vosk_control* record = v.top->control;
    v.start_kind = kStartLink;
    record->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
    std::memcpy(v.starting, kPager, 8);
    record->action[0] = 0;
    record->action[1] = VOSK_ACTION_NEXT;
  } else {
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
  }
  // Built after the lookup, so the trace shows the response of any condition set above, with the
  // first 4 bytes of its return code.
  uint8_t x[8] = {'P', 'C', c.eib->eibresp[2], c.eib->eibresp[3]};
  std::memcpy(x + 4, c.eib->eibrcode, 4);
  c.trace(c.sw(&RegionArea::command_trace), 0x43, 0x0C, kKindExit, x);
  c.finished = true;
}

}  // namespace qrv
