// One file-control command: argument zero and the file name decoded, the file found
// through KJ_TMP, the security check, and the route: the local command, or the
// function-shipping exit for a remote file.
//
// The application's argument list and argument zero are never written: the command works on
// a private copy of both (converted names, definition fields for a remote file), which the
// exit and the rest of the command see.
#include <cstring>

#include "global/records/tmp_records.h"
#include "platform/codeset/codeset.h"
#include "resource/qrvefctl/front_end.h"

namespace qrv::fc {

namespace {

// Clears the process-wide request block, fills it from argument zero and the file found, and keeps
// one route value that says who finishes the command. A system name other than the local one
// settles the route before any lookup; otherwise the lookup result, the security check and the
// definition's own system decide it. local_command relies on the definition, entry and control
// block being in the request block by then, while both remote routes hand the private argument
// list to the exit. The error route has its response set before the switch.
constexpr uint8_t kLocal = 0;
constexpr uint8_t kRemoteByDefinition = 1;
constexpr uint8_t kRemoteBySystem = 2;
constexpr uint8_t kErrorSet = 3;

// The list entries point into this same object, so it has to stay alive until local_command or the
// exit returns.
struct Copies {
  vosk_arg0 a0;
  void* list[VOSK_MAX_ARGS + 1];
  char name[8];
  char sysid[4];
  char remote_name[8];
  char remote_sysid[4];
  uint8_t length[2];
  uint8_t key_length[2];
};

// One bit in common is enough to pass: key byte 0x05 against 0x04 is accepted, while 0x05 against
// 0x02 is refused if the other two bytes share no bit either. A definition without key bits, or a
// fourth anchor byte other than 1, refuses nobody.
bool security_refuses(const GlobalRequestAnchor* anchor, const FileDefinition* d) {
  if (anchor->security[3] != 1) return false;
  if ((d->security_key[0] | d->security_key[1] | d->security_key[2]) == 0) return false;
  for (int i = 0; i < 3; ++i) {
    if ((d->security_key[i] & anchor->security[i]) != 0) return false;
  }
  return true;
}

}  // namespace

void file_command(Command& c) {
  FrontEnd& fe = front_end();
  View view = view_of(c.v);
  Copies k{};
  k.a0 = c.a0;
  k.list[0] = &k.a0;
  for (int n = 1; n <= VOSK_MAX_ARGS; ++n) k.list[n] = c.has(n) ? c.args[n] : nullptr;

  FileRequestBlock& f = fe.frb;
  std::memset(&f, 0, sizeof f);
  f.base_size = kRequestBlockBase;
  for (int i = 0; i < 32; ++i) {
    // Option 10, for example, is mask 0x20 of opt[4].
    f.options[i] = (c.a0.opt[3 + i / 8] & (0x80 >> (i % 8))) ? 1 : 0;
  }
  f.key_mode = static_cast<uint8_t>(f.options[kOptGreaterEqual] + 2 * f.options[kOptGeneric]);
  std::memcpy(f.function, c.a0.fn, 2);
  uint8_t route = kLocal;

  if (c.missing(1)) return;
  const char* name = static_cast<const char*>(k.list[1]);
  // The EIB gets the name as the caller passed it, before any conversion.
  std::memcpy(c.eib->eibds, name, 8);
  std::memcpy(c.eib->eibrsrce, name, 8);
  if (c.ebcdic()) {
    ebcdic_to_latin1(name, k.name, 8);
    k.list[1] = k.name;
  } else {
    std::memcpy(k.name, name, 8);
  }
  // Without a region area the local name is four blanks, so a nonblank system name counts as
  // remote.
  const char* local = c.area != nullptr ? c.area->system_id : "    ";
  if (c.has(7)) {
    const char* sysid = static_cast<const char*>(k.list[7]);
    if (c.ebcdic()) {
      ebcdic_to_latin1(sysid, k.sysid, 4);
      k.list[7] = k.sysid;
    } else {
      std::memcpy(k.sysid, sysid, 4);
    }
    if (std::memcmp(k.sysid, local, 4) != 0) route = kRemoteBySystem;
  }

  FileDefinition* d = nullptr;
  ProcessFileEntry* e = nullptr;
  if (route == kLocal) {
    const uint8_t result = find_file(c.anchor, k.name, &d, &e);
    uint8_t t[8];
    std::memcpy(t, k.name, 7);
    t[7] = result;
    view.trace(view.file_switch(), 0x60, 0x10, 1, t);
    if (result == kTmpDone) {
      view.trace(view.file_switch(), 0x60, 0x11, 1,
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)),
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e)));
      f.definition = d;
      f.entry = e;
      f.fhcb = &e->fhcb;
      // The definition found: its name, then kind, states, key number and lengths.
      view.trace(view.file_switch(), 0x60, 0x14, 2, d->name);
      const uint8_t s[8] = {d->kind, d->enable_state, d->open_state, d->key_number,
                            d->record_length.b[0], d->record_length.b[1], d->key_length.b[0],
                            d->key_length.b[1]};
      view.trace(view.file_switch(), 0x60, 0x15, 2, s);
      if (security_refuses(c.anchor, d)) {
        view.respond(kNotAuth);
        route = kErrorSet;
      } else if (d->kind == kFileRemote && std::memcmp(d->system_id, local, 4) != 0) {
        route = kRemoteByDefinition;
      }
    } else if (result == kTmpNotFound) {
      view.respond(kFileNotFound);
      route = kErrorSet;
    } else if (result == kTmpNoStorage) {
      view.illogic_reason("NOSTG");
      route = kErrorSet;
    } else {
      view.illogic_reason("TMERR");
      route = kErrorSet;
    }
  }

  ArgListEntry filex = slot<Slot::Filex>(*c.v);
  switch (route) {
    case kLocal:
      return local_command(c, k.list);
    case kRemoteByDefinition:
      // This route bypasses local_command and its state checks, so the enable state is tested
      // here.
      if (d->enable_state != kFileEnabled) return view.respond(kDisabled);
      if (!c.has(3)) {
        std::memcpy(k.length, d->record_length.b, 2);
        k.list[3] = k.length;
      }
      if (!c.has(5)) {
        std::memcpy(k.key_length, d->key_length.b, 2);
        k.list[5] = k.key_length;
      }
      std::memcpy(k.remote_name, d->group_or_remote, 8);
      std::memcpy(k.remote_sysid, d->system_id, 4);
      k.list[1] = k.remote_name;
      k.list[7] = k.remote_sysid;
      // 0xAA is 0x80 >> (n - 1) for n of 1, 3, 5 and 7, the four arguments marked present in the
      // loop after it.
      k.a0.opt[0] |= 0xAA;
      for (int n : {1, 3, 5, 7}) c.v->present[n - 1] = 1;
      if (filex == nullptr) return view.respond(kSysIdErr);
      c.rc = filex(k.list);
      return;
    case kRemoteBySystem:
      if (filex == nullptr) return view.respond(kSysIdErr);
      c.rc = filex(k.list);
      return;
    default:
      return;
  }
}

}  // namespace qrv::fc
