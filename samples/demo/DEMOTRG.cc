// DEMOTRG: the trigger program of the DEMO sample (transaction DEMT). Started when DEMOPGM's
// audit items reach DEMQ's trigger level, it reads DEMQ until nothing waits and appends each
// item to the visit log DEMOLOG as "UPDATE cccccc VISITS vvvvv TERMINAL tttt". A queue held
// by a writer that has not committed yet (QBUSY) ends it too: that writer's commit triggers
// DEMT again.
#include <cstring>
#include <string>

#include "api/vosk.hpp"

namespace {

unsigned char ws[1024];
vosk::Program prog(ws, sizeof ws);

constexpr uint16_t kTdRead = 0x0804, kTsWrite = 0x0A02, kSyncpoint = 0x1602;
constexpr uint8_t kResp = 0x20;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DEMOTRG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  char queue[4], log[8];
  std::memcpy(queue, "DEMQ", 4);
  std::memcpy(log, "DEMOLOG ", 8);
  for (;;) {
    char audit[15] = {};
    unsigned char length[2];
    vosk::set_be16(length, sizeof audit);
    prog.issue(VOSK_SLOT_TSTDC, kTdRead, {{1, queue}, {2, audit}, {3, length}}, {kResp});
    if (vosk::resp(prog.eib()) != 0 && vosk::resp(prog.eib()) != 22) break;
    const std::string line = "UPDATE " + std::string(audit, 6) + " VISITS " +
                             std::string(audit + 6, 5) + " TERMINAL " + std::string(audit + 11, 4);
    vosk::set_be16(length, static_cast<uint16_t>(line.size()));
    prog.issue(VOSK_SLOT_TSTDC, kTsWrite, {{1, log}, {2, const_cast<char*>(line.data())}, {3, length}},
               {kResp});
    // Each item moves on its own: a failure later loses nothing already moved.
    prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
  }
  return 0;
}
