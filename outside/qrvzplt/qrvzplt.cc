// qrvzplt: the program list table program, run by the task process as "PIP1", "PIP2" and
// "SDP2". The region's suffix names the installed table "QRVPLT" + suffix, whose group holds
// the type-12 record of the table; each program listed for the phase is linked to in order.
#include <cstring>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/calls/rd_client.h"
#include "task/records/exec_vector.h"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

constexpr std::size_t kSuffixOffset = 0x13a;
constexpr uint8_t kKindTable = 3;

char phase_of(const char* tran) {
  if (std::memcmp(tran, "PIP1", 4) == 0) return '1';
  if (std::memcmp(tran, "PIP2", 4) == 0) return '2';
  if (std::memcmp(tran, "SDP2", 4) == 0) return 'S';
  return 0;
}

// Reads the table of `suffix` into `entries`; false when it is not installed or not readable.
bool read_table(qrv::GlobalRequestAnchor* anchor, const char* suffix,
                uint8_t (&entries)[qrv::rd::kPltEntryCount][qrv::rd::kPltEntryLength]) {
  qrv::TmpRequest r{};
  std::memset(r.key, ' ', sizeof r.key);
  std::memcpy(r.key, "QRVPLT", 6);
  std::memcpy(r.key + 6, suffix, 2);
  r.function = qrv::kTmpPrograms;
  r.operation = qrv::kOpFind;
  if (anchor->kj_tmp == nullptr) return false;
  anchor->kj_tmp(&r);
  const auto* program = static_cast<const qrv::ProgramEntry*>(r.entry);
  if (r.result != qrv::kTmpDone || program == nullptr || program->kind != kKindTable) return false;
  char name[8];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, suffix, 2);
  qrv::rd::RdClient rd;
  if (rd.call(qrv::rd::kOpenRead) != qrv::rd::kDone) return false;
  const qrv::rd::RdKey key = qrv::rd::make_key(
      std::string_view(program->remote_or_group, 8), qrv::rd::kPlt, std::string_view(name, 8));
  const bool found = rd.call(qrv::rd::kReadKey, key) == qrv::rd::kDone;
  if (found) std::memcpy(entries, rd.area() + qrv::rd::kPltEntriesPos, sizeof entries);
  rd.finish();
  return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QRVZPLT(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  void* address = nullptr;
  KJQRV_GET_ADDRESS(&address);
  auto* v = static_cast<qrv::ExecVector*>(address);
  qrv::RegionArea* area = v != nullptr ? qrv::vector_area(*v) : nullptr;
  if (area == nullptr) return 0;
  char suffix[2];
  std::memcpy(suffix, reinterpret_cast<const uint8_t*>(area) + kSuffixOffset, 2);
  if (std::memcmp(suffix, "  ", 2) == 0 || std::memcmp(suffix, "\0\0", 2) == 0 ||
      std::memcmp(suffix, "NO", 2) == 0) {
    return 0;
  }
  uint8_t entries[qrv::rd::kPltEntryCount][qrv::rd::kPltEntryLength];
  if (!read_table(v->anchor, suffix, entries)) {
    vosk_abend(prog.raw(), "PLTM", 0, 0);
    return 0;
  }
  const char phase = phase_of(prog.eib().eibtrnid);
  for (const auto& e : entries) {
    if (e[0] == ' ' || e[0] == 0) break;
    if (static_cast<char>(e[0]) != phase) continue;
    char name[8];
    std::memcpy(name, e + 1, 8);
    if (vosk_link(prog.raw(), name, nullptr, 0, nullptr) != VOSK_CONTINUE) return 0;
  }
  return 0;
}
