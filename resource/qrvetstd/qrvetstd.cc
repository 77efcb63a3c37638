// QRVETSTD: the queue-record server of a task process. The main entry registers nine
// entries in the exec entry vector:
//   +0x40 KJXTSTDC  every temporary-storage and transient-data command (an argument list)
//   +0xc4 KJXTSTDI  participant work of component 2 (an element)
//   +0x74 KJXICWRI, +0x78 KJXICRET, +0x7c KJXICCAN   start data      (no parameter; see
//   +0x88 KJXICPWR, +0x8c KJXICPDL                   elements         entries.cc for the
//   +0x84 KJXPGQWR, +0x80 KJXPGQDL                   page queues      vector fields)
// Called again with +0x178 = X'FE' (the termination call) it closes the queue files.
#include <cstring>

#include "global/records/tmp_records.h"
#include "global/trace.h"
#include "platform/common/export.h"
#include "resource/qrvetstd/entries.h"
#include "resource/qrvetstd/server.h"
#include "task/records/dispatcher.h"

using namespace qrv;
using namespace qrv::tstd;

namespace {

// Entry trace on the command trace switch; exit trace type X'5A' point X'08' "EX" with the
// response code bytes 0-3; condition vectoring after every command.
constexpr CommandStyle kQueueStyle{&RegionArea::command_trace, kTraceType, 0x08, {'E', 'X'},
                                   true, false};

ExecVector* kept() { return server().vector; }

template <int32_t (*F)(ExecVector*)>
int32_t no_parameter() {
  ExecVector* v = kept();
  if (v == nullptr || v->eib == nullptr) return 0;
  return F(v);
}

int32_t participant(void* element) {
  ExecVector* v = kept();
  auto* el = static_cast<uint8_t*>(element);
  if (v == nullptr || el == nullptr) return 0;
  Work w(v);
  const uint8_t on = w.area != nullptr ? w.area->participant_trace : 0;
  w.trace(on, 0xE0, kKindEntry, "ITR-TSTD");
  w.trace(on, 0xF0, kKindEvent, el + 8);
  w.trace(on, 0xF1, kKindData, el + 0x10);
  if (el[0x0b] == 1 && w.anchor != nullptr && w.anchor->kj_tmp != nullptr) {
    TmpRequest r{};
    r.function = kTmpParticipants;
    r.operation = kOpPartAnswer;
    r.key_class = 0;
    r.entry = el;
    w.anchor->kj_tmp(&r);
    w.trace(on, 0xFF, kKindEvent, el + 0x10);
  }
  w.trace(on, 0xEF, kKindExit, "ITRXTSTD");
  return 0;
}

}  // namespace

QRV_EXPORT int32_t KJXTSTDC(void** args) {
  ExecVector* v = kept();
  if (v == nullptr) return 0;
  return run_command(v, args, kQueueStyle, queue_command);
}
QRV_EXPORT int32_t KJXTSTDI(void* element) { return participant(element); }
QRV_EXPORT int32_t KJXICWRI() { return no_parameter<icwri>(); }
QRV_EXPORT int32_t KJXICRET() { return no_parameter<icret>(); }
QRV_EXPORT int32_t KJXICCAN() { return no_parameter<iccan>(); }
QRV_EXPORT int32_t KJXPGQDL() { return no_parameter<pgqdl>(); }
QRV_EXPORT int32_t KJXPGQWR() { return no_parameter<pgqwr>(); }
QRV_EXPORT int32_t KJXICPWR() { return no_parameter<icpwr>(); }
QRV_EXPORT int32_t KJXICPDL() { return no_parameter<icpdl>(); }

QRV_EXPORT int32_t QRVETSTD(ExecVector* v) {
  if (v == nullptr) return 0;
  Server& s = server();
  if (v->pc.function == kTerminationCall) {
    if (s.vector == nullptr) return 0;
    Work w(s.vector);
    return close_files(w);
  }
  s.vector = v;
  set_slot<Slot::Tstdc>(*v, KJXTSTDC);
  set_slot<Slot::Tstdi>(*v, KJXTSTDI);
  auto noarg = [](int32_t (*f)()) { return reinterpret_cast<vosk_proc>(f); };
  v->slots[static_cast<int>(Slot::Icwri)] = noarg(&KJXICWRI);
  v->slots[static_cast<int>(Slot::Icret)] = noarg(&KJXICRET);
  v->slots[static_cast<int>(Slot::Iccan)] = noarg(&KJXICCAN);
  v->slots[static_cast<int>(Slot::Pgqdl)] = noarg(&KJXPGQDL);
  v->slots[static_cast<int>(Slot::Pgqwr)] = noarg(&KJXPGQWR);
  v->slots[static_cast<int>(Slot::Icpwr)] = noarg(&KJXICPWR);
  v->slots[static_cast<int>(Slot::Icpdl)] = noarg(&KJXICPDL);
  for (int i = 0; i < queues::kQueueFiles; ++i) {
    QueueFile& f = s.files[i];
    if (f.open == 1) continue;  // a second registration keeps the files it has open
    f.number = static_cast<uint8_t>(i + 1);
    std::memcpy(f.logical, queues::kLogicalNames[i], 8);
  }
  return 0;
}
