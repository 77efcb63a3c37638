// QRVEFCTL: the file-control front end. The main entry registers KJXFCPAP, KJXFCRST and
// KJXFCPIN in the exec entry vector and has the three organisation modules keep the
// vector; KJXFCPAP serves every file-control command of the task process.
#include <cstring>

#include "global/records/tmp_records.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"
#include "resource/qrvefctl/front_end.h"
#include "task/records/dispatcher.h"

namespace qrv::fc {

// Keeps one FrontEnd for the whole process and offers the entry points that work on it. QRVEFCTL
// has to run first, since it stores the exec vector there; without it the command, reset and
// participant entries return 0 and do nothing. Commands go through run_command to file_command,
// while the participant entry builds its own request in the same request block, so a command that
// lets participants in must keep a copy. Lookup, open/close and lock release are shared by these
// paths and report through the EIB or a result code.
FrontEnd& front_end() {
  static FrontEnd fe;
  return fe;
}

View view_of(const ExecVector* v) {
  View view;
  // A null vector gives a default view, without EIB, anchor or area set from it.
  if (v == nullptr) return view;
  view.eib = v->eib;
  view.anchor = v->anchor;
  view.area = vector_area(*v);
  return view;
}

uint8_t find_file(GlobalRequestAnchor* anchor, const char name[8], FileDefinition** d,
                  ProcessFileEntry** e) {
  TmpRequest r{};
  std::memcpy(r.key, name, 8);
  r.function = kTmpFiles;
  r.operation = kOpFind;
  anchor->kj_tmp(&r);
  *d = static_cast<FileDefinition*>(r.entry);
  *e = static_cast<ProcessFileEntry*>(r.extension);
  // A found file with either pointer missing is reported as lacking storage, so callers may use
  // both pointers whenever the result is kTmpDone.
  if (r.result == kTmpDone && (*d == nullptr || *e == nullptr)) return kTmpNoStorage;
  return r.result;
}

bool call_open_close(ExecVector* v, FileRequestBlock* f) {
  View view = view_of(v);
  int32_t rc = 0;
  // The module's return code is not looked at; the outcome is read from the EIB. A response
  // already set would therefore count as failure, and a load failure is turned into a response so
  // that it counts too.
  LoadStatus s = call_by_name("qrvefcop.dll", &rc, v, f);
  loader().cancel("qrvefcop.dll");
  if (!s.ok()) view.illogic_code("35");
  return view.resp() == 0;
}

void release_all_locks(const View& view, ProcessFileEntry* e) {
  view.trace(view.file_switch(), 0x60, 0x48, 1, e->file_name);
  fh(view, rfh::kUnlockFile, &e->fhcb);
  // Kept in step with the file: fcpin refuses to act on its own task's entry while this count is
  // not zero.
  e->lock_count = 0;
}

}  // namespace qrv::fc

using namespace qrv;
using namespace qrv::fc;

namespace {

// The front end's command style: entry and exit traces on the file-control switch, the
// exit "FC", EIBRESP and response code as a data entry; condition vectoring after every
// command.
constexpr CommandStyle kFileStyle{&RegionArea::participant_trace, 0x60, 4, {'F', 'C'}, true,
                                  false, &RegionArea::participant_trace, 2};

int32_t fcpap(void** args);
int32_t fcrst();
int32_t fcpin(void* element);

}  // namespace

QRV_EXPORT int32_t KJXFCPAP(void** args) { return fcpap(args); }
QRV_EXPORT int32_t KJXFCRST() { return fcrst(); }
QRV_EXPORT int32_t KJXFCPIN(void* element) { return fcpin(element); }

QRV_EXPORT int32_t QRVEFCTL(ExecVector* v) {
  FrontEnd& fe = front_end();
  fe.first_time = true;
  // A suppressed call registers nothing, and the vector kept earlier, if any, stays.
  if (v == nullptr || v->pc.function == kPcSuppress) return 0;
  fe.vector = v;
  set_slot<Slot::Fcpap>(*v, KJXFCPAP);
  set_slot<Slot::Fcrst>(*v, reinterpret_cast<vosk_proc>(&KJXFCRST));
  set_slot<Slot::Fcpin>(*v, KJXFCPIN);
  int32_t rc = 0;
  // A module that cannot be loaded does not keep the ones after it from receiving the vector.
  for (const char* module : {"qrvefcks.dll", "qrvefces.dll", "qrvefcrr.dll"}) {
    LoadStatus s = call_by_name(module, &rc, v);
    if (!s.ok()) rc = static_cast<int32_t>(s.code);
  }
  // file_command and fcpin clear the whole block and set this size again for each request.
  fe.frb.base_size = kRequestBlockBase;
  return rc;
}

namespace {

int32_t fcpap(void** args) {
  FrontEnd& fe = front_end();
  fe.first_time = true;
  if (fe.vector == nullptr) return 0;
  return run_command(fe.vector, args, kFileStyle, file_command);
}

int32_t fcrst() {
  FrontEnd& fe = front_end();
  fe.first_time = true;
  if (fe.vector == nullptr) return 0;
  View view = view_of(fe.vector);
  view.trace(view.file_switch(), 0x60, 0xA0, 3, "FCTL-RST");
  if (fe.vector->anchor != nullptr) {
    // Walks the entries chained from the anchor and touches only those with locks counted, so
    // files without locks cause no file call.
    for (auto* e = static_cast<ProcessFileEntry*>(fe.vector->anchor->tmp_chain); e != nullptr;
         e = e->next) {
      if (e->lock_count == 0) continue;
      view.trace(view.file_switch(), 0x60, 0xA8, 1, e->file_name);
      release_all_locks(view, e);
    }
  }
  if (view.eib != nullptr) {
    // The trace holds the last two bytes of EIBRESP and the first four of the response code.
    uint8_t x[8] = {'F', 'C', view.eib->eibresp[2], view.eib->eibresp[3]};
    std::memcpy(x + 4, view.eib->eibrcode, 4);
    view.trace(view.file_switch(), 0x60, 0xA1, 4, x);
  }
  return 0;
}

constexpr uint8_t kResultDone = 0;
constexpr uint8_t kResultFailed = 8;
constexpr uint8_t kResultUndefined = 16;
constexpr uint8_t kResultNotMine = 20;

int32_t fcpin(void* element) {
  FrontEnd& fe = front_end();
  fe.first_time = true;
  auto* el = static_cast<uint8_t*>(element);
  // Without a registered vector or an element nothing is traced or answered.
  if (fe.vector == nullptr || el == nullptr) return 0;
  ExecVector* v = fe.vector;
  View view = view_of(v);
  GlobalRequestAnchor* anchor = v->anchor;
  view.trace(view.file_switch(), 0x60, 0xE0, 3, "ITR-FCTL");
  view.trace(view.file_switch(), 0x60, 0xF0, 1, el + 8);
  view.trace(view.file_switch(), 0x60, 0xF1, 2, el + 16);
  uint8_t result = kResultDone;
  // Cleared only when the current task still has work on the file.
  bool reply = true;
  if (el[kParticipantComponent] != kComponentFiles) {
    result = kResultNotMine;
  } else {
    FileDefinition* d = nullptr;
    ProcessFileEntry* e = nullptr;
    const uint8_t found = find_file(anchor, reinterpret_cast<const char*>(el + 16), &d, &e);
    uint8_t t[8];
    std::memcpy(t, el + 16, 7);
    t[7] = found;
    view.trace(view.file_switch(), 0x60, 0xF2, 1, t);
    if (found != kTmpDone) {
      result = kResultUndefined;
    } else {
      FileRequestBlock& f = fe.frb;
      std::memset(&f, 0, sizeof f);
      f.base_size = kRequestBlockBase;
      f.definition = d;
      f.entry = e;
      f.fhcb = &e->fhcb;
      // The same number that owns the entry, or 0 when no task block exists.
      const uint32_t task = v->anchor->blocks != nullptr ? v->anchor->blocks->task_number : 0;
      // An entry of another task does not stand in the way. The current task's own entry does
      // while it has modifications or locks: a lock count of 1 alone is enough to put the request
      // off.
      const bool may_act = e->owning_task != task || (e->modified == 0 && e->lock_count == 0);
      const bool open = e->fhcb.open_mode != rfh::kModeNotOpen;
      if (!may_act) {
        // The element is marked and neither form of answer is given, since the file cannot be
        // touched yet.
        el[0] = 0xA8;
        reply = false;
      } else {
        uint16_t fn = 0;
        // The value 2 asks for a close and any other value for an open. A file already in the
        // wanted state leaves the function at 0, and the result stays done without a call; a path
        // is not closed here.
        if (el[10] == 2) {
          if (d->kind != kFilePath && open) fn = kInternalClose;
        } else if (!open || (d->kind == kFilePath && d->key_number == 0)) {
          fn = kInternalOpen;
        }
        if (fn != 0) {
          // The current task's response stays as it was unless the call fails.
          uint8_t saved[14];
          std::memcpy(saved, view.eib->eibrcode, 6);
          std::memcpy(saved + 6, view.eib->eibresp, 4);
          std::memcpy(saved + 10, view.eib->eibresp2, 4);
          // Needed because call_open_close judges by the EIB, where an old error of the current
          // task would look like a failed open or close.
          view.clear();
          // The function code is stored high byte first: 0x1234 becomes 0x12, then 0x34.
          f.function[0] = static_cast<uint8_t>(fn >> 8);
          f.function[1] = static_cast<uint8_t>(fn);
          if (call_open_close(v, &f)) {
            std::memcpy(view.eib->eibrcode, saved, 6);
            std::memcpy(view.eib->eibresp, saved + 6, 4);
            std::memcpy(view.eib->eibresp2, saved + 10, 4);
          } else {
            result = kResultFailed;
          }
        }
      }
    }
  }
  if (reply) {
    // The element's first byte picks the form of answer: these two values, with byte 11 set to 1,
    // send the result through KJ_TMP, while 1 puts it into the element's own fourth byte. Other
    // values get no answer.
    if ((el[0] == 0xB8 || el[0] == 0xA6) && el[11] == 1 && anchor != nullptr) {
      TmpRequest r{};
      r.function = kTmpParticipants;
      r.operation = kOpPartAnswer;
      r.entry = el;
      r.key_class = result;
      anchor->kj_tmp(&r);
    } else if (el[0] == 1) {
      el[1] = 0;
      el[2] = 0;
      el[3] = result;
    }
  }
  view.trace(view.file_switch(), 0x60, 0xFF, 1, el + 16);
  char x[8] = {'I', 'T', 'R', 'X', 'F', 'C', 'T', static_cast<char>(result)};
  view.trace(view.file_switch(), 0x60, 0xEF, 4, x);
  return 0;
}

}  // namespace
