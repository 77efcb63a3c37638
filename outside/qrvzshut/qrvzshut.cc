// QRVZSHUT, the program of the shutdown transaction CQIT: issues the shutdown command with the
// region's own program list table, neither at once nor with a dump. Accepted, the task goes
// on in the quiesce program; a shutdown already under way ends it quietly; any other answer
// is told to the operator.
#include <cstdio>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

constexpr uint16_t kShutdown = 0x7602;
constexpr uint32_t kInvreq = 16;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QRVZSHUT(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  // Every condition comes back here (ERROR, INVREQ, NOTAUTH).
  vosk_reg_entry list[4];
  vosk_reg(&list[0], 2, 0);
  vosk_reg(&list[1], 17, 0);
  vosk_reg(&list[2], 71, 0);
  vosk_list_end(&list[3]);
  if (vosk_ignore_condition(prog.raw(), list) != VOSK_CONTINUE) return 0;
  if (prog.issue(VOSK_SLOT_SYSPG, kShutdown, {}) != VOSK_CONTINUE) return 0;
  const uint32_t resp = vosk::resp(prog.eib());
  const uint32_t resp2 = vosk::resp2(prog.eib());
  if (resp == 0 || (resp == kInvreq && resp2 == 1)) return 0;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "SHUTDOWN REFUSED EIBRESP=%u EIBRESP2=%u",
                              static_cast<unsigned>(resp), static_cast<unsigned>(resp2));
  vosk_write_operator(prog.raw(), text, n, nullptr);
  return 0;
}
