// The program level stack: QRVEUSER (program start), KJXLINKX (link return) and KJXCALLX
// (call return), with the kept working storages.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/loader/loader.h"
#include "platform/common/export.h"
#include "task/qrveuser/user.h"
#include "task/records/eib_fields.h"

namespace qrv {
namespace {

TaskServices& services(ExecVector& v) { return *v.services; }

void free_level(ExecVector& v, ProgramLevel* l) {
  if (l->module != nullptr) services(v).modules().release(l->module);
  services(v).storage_free(l);
}

void free_saves(ExecVector& v, ProgramLevel* l) {
  for (ProgramLevel* e = l->saves; e != nullptr;) {
    ProgramLevel* next = e->saves;
    services(v).storage_free(e);
    e = next;
  }
  l->saves = nullptr;
}

uint8_t storage_trace_bytes(char c1, char c2, uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(c1);
  out[1] = static_cast<uint8_t>(c2);
  out[2] = 1;  // the allocator gives no finer result
  out[3] = ' ';
  return 0;
}

// A half-built or never-activated program start is given up: the program returns at once,
// its caller's level is left as it was, and the abend search runs from the current top.
int32_t failed_start(ExecVector& v, vosk_control* record, const char* code, ProgramLevel* l) {
  if (l != nullptr) free_level(v, l);
  std::memcpy(v.abend_code, code, 4);
  vosk_set_be16(record->action, VOSK_ACTION_ABEND);
  abend_search(v, v.top);
  user_state().failed_start = true;
  return 1;
}

// A level as the program starting at it begins: the template's fields, above the current top.
void start_level(ExecVector& v, ProgramLevel* l, vosk_control* record, void* ws, ProgramModule* module) {
  std::memcpy(static_cast<void*>(l), v.template_level, kLevelCopyLength);
  l->module = module;
  l->previous = v.top;
  l->pushed = nullptr;
  l->control = record;
  l->working_storage = ws;
  std::memcpy(l->name, v.starting, 8);
  l->depth = v.top->depth;
  l->call_depth = v.top->call_depth;
}

ProgramLevel* push(ExecVector& v, vosk_control* record, void* ws) {
  auto* l = static_cast<ProgramLevel*>(services(v).storage_get(sizeof(ProgramLevel), kClassLevel));
  if (l == nullptr) {
    uint8_t a[4];
    storage_trace_bytes('A', 'T', a);
    uint8_t b[4];
    store_be32(b, sizeof(ProgramLevel));
    trace_task(v, 0x09, 9, a, b);
    return nullptr;
  }
  trace_task(v, 0x08, 1, low32(l), sizeof(ProgramLevel));
  start_level(v, l, record, ws, nullptr);
  return l;
}

void tell_database(ExecVector& v, uint8_t mode2) {
  RegionArea* area = vector_area(v);
  if (area == nullptr || area->database_participant != 1) return;
  uint8_t start[8] = {};
  store_le16(start, 1);
  store_le16(start + 2, mode2 ? 103 : 102);
  store_le16(start + 6, 2);
  int32_t rc = 0;
  LoadStatus st = call_by_name("KJIMSCDB", &rc, start);
  UserState& s = user_state();
  if (!st.ok() && !s.database_missing_traced) {
    s.database_missing_traced = true;
    trace_task(v, 0x0F, 9, "KJIM", "SCDB");
  }
}

// Activates `l` as the top level; false when its linkage area cannot be had (nothing of
// the caller's state is changed then).
bool activate(ExecVector& v, ProgramLevel* l) {
  vosk_control* record = l->control;
  const uint8_t mode2 = record->options & VOSK_OPT_MODE2;
  const uint8_t ebcdic = (record->options & VOSK_OPT_EBCDIC) ? 1 : 0;
  const uint16_t linkage_length = vosk_be16(record->linkage_length);
  void* linkage = nullptr;
  if (mode2 == 0 && linkage_length != 0) {
    linkage = services(v).storage_get(linkage_length, kClassLinkage);
    if (linkage == nullptr) {
      uint8_t a[4], b[4];
      storage_trace_bytes('B', 'L', a);
      store_be32(b, linkage_length);
      trace_task(v, 0x0D, 9, a, b);
      return false;
    }
    trace_task(v, 0x0C, 1, low32(linkage), linkage_length);
    std::memset(linkage, 0, linkage_length);
  }
  v.entry = v.pc.entry;
  std::memcpy(v.program, v.pc.name, 8);
  set_module_path(v.module_file, module_path(v.pc.module_file));
  record->next_area = linkage;
  record->next_entry = nullptr;
  std::memcpy(record->slots, v.slots, sizeof record->slots);
  // A slot no module filled refuses its commands ("FUNC") instead of being called as null.
  for (vosk_proc& p : record->slots) {
    if (p == nullptr) p = reinterpret_cast<vosk_proc>(unsupported_command);
  }
  std::memset(record->blanks, ' ', sizeof record->blanks);
  std::memcpy(v.record_head, record->head, 3);
  tell_database(v, mode2);
  if (ebcdic != v.ebcdic) convert_eib_characters(v.eib, ebcdic == 1);
  v.ebcdic = ebcdic;
  l->ebcdic = ebcdic;
  v.mode2 = mode2;
  l->mode2 = mode2;
  if (l->module == nullptr && !module_path(v.module_file).empty()) {
    l->module = services(v).modules().find_path(module_path(v.module_file));
    if (l->module != nullptr) services(v).modules().hold(l->module);
  }
  v.top->pushed = l;
  v.top = l;
  return true;
}

// Looks `name` up in the kept-storage directory: true with *offset when found. *ok false
// on a file error.
bool directory_lookup(ExecVector& v, const char* name, uint32_t* offset, bool* ok) {
  UserState& s = user_state();
  VirtualFiles& files = services(v).files();
  uint8_t block[kDirectoryBlockLength];
  *ok = true;
  for (uint32_t at = 0;; at += kDirectoryBlockLength) {
    const bool in_storage = at == v.directory_offset;
    std::size_t count = in_storage ? v.directory_entries : kDirectoryEntries;
    const uint8_t* b = s.directory_block;
    if (!in_storage) {
      if (files.read(v.directory_handle, at, block, sizeof block) != kVfOk) {
        *ok = false;
        return false;
      }
      b = block;
    }
    for (std::size_t i = 0; i < count && i < kDirectoryEntries; ++i) {
      const uint8_t* e = b + i * kDirectoryEntryLength;
      if (std::memcmp(e, name, 8) == 0) {
        *offset = load_le32(e + 8);
        return true;
      }
    }
    if (in_storage) return false;
  }
}

// Keeps (mode 1) or restores (modes 2, 3) the working storage of the program being
// started. False: the start fails with "IRST".
bool keep_or_restore(ExecVector& v, vosk_control* record, void* ws) {
  UserState& s = user_state();
  VirtualFiles& files = services(v).files();
  const uint32_t length = vosk_be32(record->ws_length);
  if (ws == nullptr && length != 0) return false;
  uint32_t offset = 0;
  bool ok = true;
  const bool found = directory_lookup(v, v.starting, &offset, &ok);
  if (!ok) return false;
  if (v.keeping == 1) {
    if (found) return true;
    if (!write_storage(files, v.data_handle, v.data_next, ws, length)) return false;
    uint8_t* e = s.directory_block + v.directory_entries * kDirectoryEntryLength;
    std::memcpy(e, v.starting, 8);
    store_le32(e + 8, v.data_next);
    ++v.directory_entries;
    v.data_next += length;
    if (v.directory_entries == kDirectoryEntries) {
      if (files.write(v.directory_handle, v.directory_offset, s.directory_block,
                      kDirectoryBlockLength) != kVfOk) {
        return false;
      }
      v.directory_offset += kDirectoryBlockLength;
      v.directory_entries = 0;
      std::memset(s.directory_block, 0xFF, kDirectoryBlockLength);
    }
    return true;
  }
  if (!found) {
    trace_task(v, 0x0E, 9, v.starting, v.starting + 4);
    return false;
  }
  return read_storage(files, v.data_handle, offset, ws, length);
}

// The working storage of level `n` back from its logical level's paging file.
bool restore_level(ExecVector& v, ProgramLevel* n) {
  const uint32_t length = vosk_be32(n->control->ws_length);
  if (n->working_storage == nullptr || n->logical == nullptr) return length == 0;
  return read_storage(services(v).files(), n->logical->paging_handle, n->saved_position,
                      n->working_storage, length);
}

// A failure at a return: the task abends with `code` from the current top.
void abend_at_return(ExecVector& v, const char* code) {
  std::memcpy(v.abend_code, code, 4);
  abend_search(v, v.top);
}

// Control is back at `n` (link and call return).
void back_at(ExecVector& v, ProgramLevel* n) {
  vosk_control* r = n->control;
  if (n->depth != 0) {
    if (n->ebcdic != v.ebcdic) convert_eib_characters(v.eib, n->ebcdic == 1);
    v.ebcdic = n->ebcdic;
    v.mode2 = n->mode2;
    if (vosk_be16(r->action) != VOSK_ACTION_NEXT) {
      std::memcpy(v.eib->eibcalen, r->commarea_length, 2);
      if (n->saved == 1 && !restore_level(v, n)) abend_at_return(v, "IRST");
    }
  } else {
    if (v.ebcdic == 1) convert_eib_characters(v.eib, false);
    v.ebcdic = 0;
    v.mode2 = 1;
  }
}

// Whether a level below `t`, or a kept level of a logical level below it, runs `name`.
bool runs_below(ProgramLevel* t, const char* name) {
  for (ProgramLevel* l = t->previous; l != nullptr && l->depth != 0; l = l->previous) {
    if (std::memcmp(l->name, name, 8) == 0) return true;
    if (l->call_depth == 0) {
      for (ProgramLevel* k = l->kept; k != nullptr; k = k->kept) {
        if (std::memcmp(k->name, name, 8) == 0) return true;
      }
    }
  }
  return false;
}

// Locates the program being started (vector +0x1dc) afresh for the record of `level`; a
// program that is not found again gets no entry (the old one is unloaded).
void reload_next(ExecVector& v, ProgramLevel* level) {
  level->control->next_entry = nullptr;
  NoArgEntry pcpvr = slot<Slot::Pcpvr>(v);
  if (pcpvr == nullptr) return;
  v.pc.kind = 0;
  v.pc.function = kPcProgram;
  std::memcpy(v.pc.name, v.starting, 8);
  pcpvr();
  if (v.pc.result == kPcFound) level->control->next_entry = reinterpret_cast<vosk_proc>(v.pc.entry);
}

// The path of the object that holds `entry` ("" for none).
std::string module_of(vosk_proc entry) {
  return loader().module_path_of(reinterpret_cast<const void*>(entry));
}

bool stack_usable(ExecVector* v) {
  return v != nullptr && v->top != nullptr && v->services != nullptr && v->eib != nullptr;
}

// The level a return pops (traced at `point`), or null: after a failed start (whose mark is
// cleared) and with the base on top nothing is popped.
ProgramLevel* level_to_pop(uint8_t point) {
  UserState& s = user_state();
  if (s.failed_start) {
    s.failed_start = false;
    return nullptr;
  }
  if (!stack_usable(s.vector)) return nullptr;
  ProgramLevel* t = s.vector->top;
  trace_task(*s.vector, point, 3, t->name, t->name + 4);
  return t->depth == 0 ? nullptr : t;
}

}  // namespace
}  // namespace qrv

using namespace qrv;

QRV_EXPORT int32_t QRVEUSER(vosk_control* record, void* ws) {
  ExecVector* vp = user_state().vector;
  if (!stack_usable(vp) || record == nullptr || vp->template_level == nullptr) return 1;
  ExecVector& v = *vp;
  uint8_t kind[4] = {v.start_kind, 0, 0, 0};
  uint8_t address[4];
  store_be32(address, low32(record));
  trace_task(v, 0x01, 3, v.starting, v.starting + 4);
  trace_task(v, 0x02, 3, kind, address);

  ProgramLevel* l = nullptr;
  switch (v.start_kind) {
    case kStartFirst:
    case kStartTransfer:
    case kStartLink:
    case kStartCall: {
      l = push(v, record, ws);
      if (l == nullptr) return failed_start(v, record, "MATP", nullptr);
      if (v.keeping != 0 && !keep_or_restore(v, record, ws)) return failed_start(v, record, "IRST", l);
      if (!activate(v, l)) return failed_start(v, record, "MBLL", l);
      if (v.start_kind == kStartCall) {
        l->logical = v.logical;
        ++l->call_depth;
      } else {
        v.logical = l;
        l->logical = l;
        ++l->depth;
        l->call_depth = 0;
        if (v.start_kind != kStartFirst && v.keeping == 3) l->keep_loaded = 1;
      }
      break;
    }
    case kStartReenter: {
      l = v.reenter;
      if (l == nullptr || std::memcmp(l->name, v.starting, 8) != 0) {
        uint8_t b[4];
        store_be32(b, low32(l));
        trace_task(v, 0x05, 9, "ATP ", b);
        trace_task(v, 0x06, 1, v.starting, v.starting + 4);
        if (l != nullptr) trace_task(v, 0x07, 1, l->name, l->name + 4);
        return failed_start(v, record, "IRST", nullptr);
      }
      const uint32_t length = vosk_be32(record->ws_length);
      if (l->saved == 1 && (ws == nullptr || l->logical == nullptr ||
                            !read_storage(services(v).files(), l->logical->paging_handle,
                                          l->saved_position, ws, length))) {
        return failed_start(v, record, "IRST", nullptr);
      }
      ProgramLevel* before = v.kept_predecessor;
      if (before != nullptr && before->kept == l) before->kept = l->kept;
      start_level(v, l, record, ws, l->module);
      if (!activate(v, l)) return failed_start(v, record, "MBLL", l);
      l->logical = v.logical;
      ++l->call_depth;
      break;
    }
    default:
      return failed_start(v, record, "IRST", nullptr);
  }
  uint8_t head[4];
  std::memcpy(head, record, 4);
  store_be32(address, low32(l));
  trace_task(v, 0x03, 4, head, address);
  return 0;
}

int32_t KJXLINKX_entry() {
  ProgramLevel* t = level_to_pop(0x41);
  if (t == nullptr) return 0;
  ExecVector& v = *user_state().vector;
  ProgramModules& modules = services(v).modules();
  // The programs the levels below are to run next (an abend program, a transferred-to
  // program): should this return unload one's module, its entry is located afresh.
  std::vector<std::pair<ProgramLevel*, std::string>> pending;
  for (ProgramLevel* l = t->previous; l != nullptr; l = l->previous) {
    std::string path = module_of(l->control->next_entry);
    if (!path.empty()) pending.emplace_back(l, std::move(path));
  }

  free_saves(v, t);
  for (ProgramLevel* k = t->kept; k != nullptr;) {
    ProgramLevel* next = k->kept;
    if (!runs_below(t, k->name) && k->module != nullptr) modules.cancel(k->module);
    free_level(v, k);
    k = next;
  }
  t->kept = nullptr;
  if (t->paging_handle != 0) {
    services(v).files().close(t->paging_handle);
    t->paging_handle = 0;
  }
  bool reload = false;
  if (t->keep_loaded != 1) {
    if (t->module != nullptr) modules.cancel(t->module);
    reload = v.cancel_mode == 1 || v.cancel_mode == 2;
  } else if (v.cancel_mode == 2) {
    v.keeping = 2;
  } else if (v.cancel_mode == 1) {
    if (ProgramModule* m = modules.find_name(v.starting)) modules.cancel(m);
    reload = true;
  }
  // The cancel mode belongs to this return alone: a later return would reload a program
  // no one runs next, and leave its module loaded.
  v.cancel_mode = 0;
  v.top = t->previous;
  v.top->pushed = nullptr;
  free_level(v, t);
  ProgramLevel* n = v.top;
  if (reload) reload_next(v, n);
  for (auto& [level, path] : pending) {
    if (!modules.loaded(path)) reload_next(v, level);
  }
  back_at(v, n);
  v.logical = n->logical;
  trace_task(v, 0x42, 4, n->name, n->name + 4);
  return 0;
}

int32_t KJXCALLX_entry() {
  ProgramLevel* t = level_to_pop(0x81);
  if (t == nullptr) return 0;
  ExecVector& v = *user_state().vector;
  free_saves(v, t);
  t->keep_loaded = 0;
  t->saved = 0;
  t->saved_position = 0;
  ProgramLevel* logical = v.logical;
  t->kept = logical->kept;
  logical->kept = t;
  v.top = t->previous;
  v.top->pushed = nullptr;
  t->previous = nullptr;
  ProgramLevel* n = v.top;
  back_at(v, n);
  trace_task(v, 0x82, 4, n->name, n->name + 4);
  return 0;
}
