// QRVEPCTC and KJXPCPVR: transaction and program lookup in the installed tables and the
// location of program modules along ZJTRANP.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "global/trace.h"
#include "platform/loader/file_stamp.h"
#include "platform/common/export.h"
#include "task/qrvepctc/locate.h"
#include "task/records/program_names.h"
#include "task/records/task_services.h"

namespace qrv {

PcState& pc_state() {
  static PcState state;
  return state;
}

namespace {

// The last code received from a service (KJ_TMP, KJ_TRACE): what KJXPCPVR returns.
int32_t g_last_code = 0;

void trace_pc(const ExecVector& v, uint8_t point, uint8_t kind, const void* ab8) {
  RegionArea* area = vector_area(v);
  if (area == nullptr || area->command_trace != 1 || v.anchor->kj_trace == nullptr) return;
  TraceEntry e = make_trace(0x43, point, kind, ab8);
  g_last_code = v.anchor->kj_trace(&e);
}

// KJ_TMP find: the definition, or null (a failing call counts as not found).
void* tmp_find(ExecVector& v, uint8_t function, const char* key, std::size_t key_length) {
  GlobalRequestAnchor* a = v.anchor;
  if (a == nullptr || a->kj_tmp == nullptr) return nullptr;
  TmpRequest r{};
  std::memcpy(r.key, key, key_length);
  r.function = function;
  r.operation = kOpFind;
  g_last_code = a->kj_tmp(&r);
  return r.result == kTmpDone ? r.entry : nullptr;
}

void lookup_transaction(ExecVector& v) {
  auto* t = static_cast<TransactionEntry*>(tmp_find(v, kTmpTransactions, v.pc.transaction, 4));
  if (t == nullptr) {
    v.pc.remote = kPcNone;
    v.pc.result = kPcNotDefined;
    return;
  }
  v.pc.transaction_def = t;
  v.pc.remote = t->remote;
}

void lookup_program(ExecVector& v) {
  auto* p = static_cast<ProgramEntry*>(tmp_find(v, kTmpPrograms, v.pc.name, 8));
  if (p == nullptr) {
    if (v.pc.kind == 1) v.pc.result = kPcNotDefined;
    v.pc.kind = kPcNone;
    return;
  }
  v.pc.program_def = p;
  v.pc.kind = p->kind;
}

// A regular file this process may read. The stat is made every time; the access check is
// kept per path while the file's device, inode, modification and change times stay (a chmod
// or chown, on which the check depends, changes the change time).
bool readable_file(const std::string& path) {
  static std::unordered_map<std::string, std::pair<FileStamp, bool>> known;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const FileStamp stamp = FileStamp::of(st);
  auto it = known.find(path);
  if (it != known.end() && it->second.first == stamp) return it->second.second;
  const bool readable = access(path.c_str(), R_OK) == 0;
  known[path] = {stamp, readable};
  return readable;
}

}  // namespace

uint8_t locate_module(ExecVector& v, const char* name) {
  PcState& s = pc_state();
  const std::string_view n(name, 8);
  if (!s.path_set || !usable_program_name(n) || v.services == nullptr) return kPcNoModule;
  for (const std::string& dir : s.path) {
    for (const std::string& file : program_file_candidates(dir, n)) {
      if (!readable_file(file)) continue;
      // The first existing file ends the walk.
      ProgramModule* m = nullptr;
      vosk_program_fn entry = nullptr;
      std::string canonical, why;
      if (file.size() >= kModulePathMax ||
          !v.services->modules().locate(file, n, &m, &entry, &canonical, &why) ||
          canonical.size() >= kModulePathMax) {
        trace_pc(v, 0xC9, 9, name);
        return kPcNoModule;
      }
      v.pc.entry = entry;
      set_module_path(v.pc.module_file, canonical);
      return kPcFound;
    }
  }
  return kPcNoModule;
}

}  // namespace qrv

using namespace qrv;

int32_t KJXPCPVR_entry() {
  ExecVector* vp = pc_state().vector;
  if (vp == nullptr) return 0;
  ExecVector& v = *vp;
  g_last_code = 0;
  trace_pc(v, 0xC0, 3, v.pc.name);
  v.pc.result = kPcFound;
  switch (v.pc.function) {
    case kPcTransactionProgram:
      lookup_transaction(v);
      if (v.pc.result == kPcFound && v.pc.remote == 0) {
        std::memcpy(v.pc.name, v.pc.transaction_def->program, 8);
        trace_pc(v, 0xC1, 1, v.pc.name);
        lookup_program(v);
        if (v.pc.result == kPcFound) v.pc.result = locate_module(v, v.pc.name);
      }
      break;
    case kPcProgram:
      lookup_program(v);
      if (v.pc.result == kPcFound) v.pc.result = locate_module(v, v.pc.name);
      break;
    case kPcTransaction:
      lookup_transaction(v);
      break;
    case kPcProgramOnly:
      lookup_program(v);
      break;
    default:
      break;
  }
  uint8_t ab[8] = {v.pc.function, v.pc.result, v.pc.remote, v.pc.kind, 0, 0, 0, 0};
  trace_pc(v, 0xC8, 4, ab);
  return g_last_code;
}

int32_t KJXKCPAP_entry(void** args);
int32_t KJXKCPIN_entry(void* element);

// Main entry: keeps the vector, registers KJXKCPAP, KJXPCPVR and KJXKCPIN and reads the
// search path once.
QRV_EXPORT int32_t QRVEPCTC(ExecVector* v) {
  PcState& s = pc_state();
  s.vector = v;
  set_slot<Slot::Kcpap>(*v, KJXKCPAP_entry);
  set_slot<Slot::Pcpvr>(*v, KJXPCPVR_entry);
  set_slot<Slot::Kcpin>(*v, KJXKCPIN_entry);
  const char* value = std::getenv("ZJTRANP");
  s.path_set = value != nullptr;
  s.path = value != nullptr ? program_search_path(value) : std::vector<std::string>{};
  return 0;
}
