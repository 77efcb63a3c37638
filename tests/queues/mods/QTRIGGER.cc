// QTRIGGER: the trigger program of the trigger test. It records its transaction, its start
// code and its terminal id ("...." when it has none) and reads nothing, so the queue keeps
// its items and every further write past the level triggers it again.
#include <cstring>
#include <string>

#include "api/vosk.hpp"
#include "task/records/exec_vector.h"
#include "tests/region/program_log.h"

namespace {
unsigned char ws[256];
vosk::Program prog(ws, sizeof ws);
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QTRIGGER(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  void* address = nullptr;
  KJQRV_GET_ADDRESS(&address);
  const auto* v = static_cast<const qrv::ExecVector*>(address);
  std::string terminal(prog.eib().eibtrmid, 4);
  for (char& c : terminal)
    if (c == '\0') c = '.';
  log_line("TRIGGER " + std::string(prog.eib().eibtrnid, 4) + " " +
           (v != nullptr ? std::string(v->pc.start_code, 2) : std::string("??")) + " " + terminal);
  return 0;
}
