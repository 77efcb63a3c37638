// Handler registration, handler stacking, handle abend and abend.
#include <cstddef>

#include "task/qrveexin/exin.h"
#include "task/records/program_names.h"
#include "task/records/task_services.h"

namespace qrv {
namespace {

// Maintains the condition, attention and abend handlers of the current program level and records
// an abend request. Registration writes into the handler store of the top level; push saves that
// store on a chain hanging from the level and installs the template's handlers, and pop puts the
// latest save back. An abend exit is either a label or a program, and its state tells whether it
// is active, used or absent. The abend command only sets fields in the vector and the levels; it
// does not transfer control itself.
constexpr int kListEntries = 85;     // the terminator included
constexpr std::size_t kEntryLength = 6;
constexpr uint16_t kListEnd = 0xFFFF;

// Calls f(number, value) for each entry before the terminator, at most 85 entries read.
template <typename F>
void each_entry(const uint8_t* list, F f) {
  // A list without a terminator is not refused: its first 85 entries are processed and reading
  // stops there.
  for (int i = 0; i < kListEntries; ++i) {
    const uint8_t* e = list + i * kEntryLength;
    const uint16_t n = load_be16(e);
    if (n == kListEnd) return;
    // The value is the halfword at offset 4; bytes 2 and 3 of the entry are not looked at.
    f(n, load_be16(e + 4));
  }
}

constexpr std::size_t kSaveLength = kLevelCopyLength;

void copy_handlers(ProgramLevel* to, const ProgramLevel* from) {
  std::memcpy(&to->handlers, &from->handlers, sizeof to->handlers);
}

}  // namespace

void handle_condition(Command& c) {
  const uint8_t* list = c.arg(1);
  if (list == nullptr) {
    c.system_abend("EXIF");
    return;
  }
  ProgramLevel* top = c.v->top;
  // Numbers 101 and above share the last slot; 0 lies outside the table and is skipped.
  each_entry(list, [&](uint16_t n, uint16_t value) {
    if (n == 0) return;
    top->set_condition_slot(n > kConditionSlots ? kConditionSlots : n, value);
  });
}

void handle_attention(Command& c) {
  const uint8_t* list = c.arg(1);
  if (list == nullptr) {
    c.system_abend("EXIF");
    return;
  }
  ProgramLevel* top = c.v->top;
  each_entry(list, [&](uint16_t n, uint16_t value) {
    // Numbers outside the table are dropped without a condition, unlike high condition numbers,
    // which share a slot.
    if (n >= 1 && n <= kAttentionSlots) top->set_attention_slot(n, value);
  });
}

void push_handle(Command& c) {
  ExecVector& v = *c.v;
  ProgramLevel* top = v.top;
  auto* e = static_cast<ProgramLevel*>(v.services != nullptr
                                           ? v.services->storage_get(kSaveLength, kClassLevel)
                                           : nullptr);
  const uint8_t on = c.sw(&RegionArea::request_trace);
  if (e == nullptr) {
    // Nothing has changed at this point, so a failed request leaves the current handlers and the
    // chain intact.
    const uint8_t a[4] = {'A', 'T', 1, ' '};
    uint8_t b[4];
    store_be32(b, kSaveLength);
    c.trace(on, 0x48, 0xF1, 9, a, b);
    c.system_abend("MATP");
    return;
  }
  c.trace(on, 0x48, 0xF0, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e)),
          static_cast<uint32_t>(kSaveLength));
  // Only kSaveLength bytes were obtained, so clearing or copying a whole ProgramLevel here could
  // run past the block.
  std::memset(static_cast<void*>(e), 0, kSaveLength);
  copy_handlers(e, top);
  // The new save goes to the head of the chain, so saves come back last in, first out. The
  // handlers were copied to it above, before the template overwrites them below.
  e->saves = top->saves;
  top->saves = e;
  copy_handlers(top, v.template_level);
}

void pop_handle(Command& c) {
  ExecVector& v = *c.v;
  ProgramLevel* top = v.top;
  ProgramLevel* e = top->saves;
  if (e == nullptr) {
    c.condition(kRespInvreq, kRcodeInvreq);
    return;
  }
  copy_handlers(top, e);
  // The next link is read from the save before its storage is given back; freeing first would lose
  // the rest of the chain.
  top->saves = e->saves;
  v.services->storage_free(e);
}

void handle_abend(Command& c) {
  ExecVector& v = *c.v;
  ProgramLevel* top = v.top;
  HandlerStore& h = top->handlers;
  const uint8_t value = c.opt(5);
  if (value == 1) {
    // Cancelling keeps the target and kind, so value 2 can activate the same exit again. A level
    // that never had an exit stays at kExitNone in both cases.
    if (h.abend_state != kExitNone) h.abend_state = kExitUsed;
    return;
  }
  if (value == 2) {
    if (h.abend_state != kExitNone) h.abend_state = kExitActive;
    return;
  }
  if (const uint8_t* label = c.arg(2)) {
    // A fullword whose low halfword is the label number.
    std::memset(h.abend_target, 0, sizeof h.abend_target);
    // The field is big-endian, so the number sits in bytes 2 and 3: 00 00 00 07 leaves 00 07 at
    // the front of the target.
    std::memcpy(h.abend_target, label + 2, 2);
    h.abend_kind = kExitLabel;
    h.abend_state = kExitActive;
    return;
  }
  const uint8_t* given = c.arg(1);
  if (given == nullptr) return;
  char name[8];
  c.from_app(given, name, 8);
  if (!usable_program_name(std::string_view(name, 8))) {
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return;
  }
  std::memcpy(v.pc.name, name, 8);
  v.pc.kind = 0;
  v.pc.function = kPcProgram;
  // Cleared before the lookup so that the failure path below cannot judge the program by the
  // definition of an earlier request.
  v.pc.program_def = nullptr;
  NoArgEntry pcpvr = slot<Slot::Pcpvr>(v);
  if (pcpvr == nullptr) {
    c.system_abend("FUNC");
    return;
  }
  c.rc = pcpvr();
  if (v.pc.result == kPcFound) {
    // The exit program is only checked here; it is loaded again when the exit is taken.
    ProgramModules& modules = v.services->modules();
    if (ProgramModule* m = modules.find_path(module_path(v.pc.module_file))) modules.cancel(m);
    // The exit is replaced only after the lookup succeeds; a refused name leaves the previous exit
    // in force.
    std::memcpy(h.abend_target, name, 8);
    h.abend_kind = 1;
    h.abend_state = kExitActive;
    return;
  }
  // Reason 1 is the default. With a definition at hand, disabled gives 2 and is tested before kind
  // 2, which gives 9.
  uint32_t resp2 = 1;
  if (v.pc.kind != kPcNone && v.pc.program_def != nullptr) {
    if (v.pc.program_def->disabled == 1) resp2 = 2;
    else if (v.pc.program_def->kind == 2) resp2 = 9;
  }
  c.condition(kRespPgmiderr, kRcodePgmiderr, resp2);
}

void abend(Command& c) {
  ExecVector& v = *c.v;
  if (const uint8_t* code = c.arg(1)) c.from_app(code, v.abend_code, 4);
  v.abend_status = kAbendUser;
  if (c.opt(4) == 1) v.pc.dump_wanted = 0;
  if (c.opt(5) == 1) {
    // Active exits are marked used from the top level down to, but not including, a level of depth
    // 0.
    for (ProgramLevel* l = v.top; l != nullptr && l->depth != 0; l = l->previous) {
      if (l->handlers.abend_state == kExitActive) l->handlers.abend_state = kExitUsed;
    }
  }
}

}  // namespace qrv
