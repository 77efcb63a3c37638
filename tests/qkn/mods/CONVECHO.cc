// CONVECHO: a transaction whose principal facility may be a conversation. It receives what
// its facility sends (an attach's first record), sends "ECHO " and those bytes back, and
// ends.
#include <cstring>

#include "api/vosk.hpp"

namespace {
unsigned char ws[512];
vosk::Program prog(ws, sizeof ws);
constexpr uint16_t kSend = 0x0404, kReceive = 0x0402;
constexpr unsigned char kResp = 0x20;
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CONVECHO(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  unsigned char in[200];
  unsigned char length[2];
  vosk::set_be16(length, sizeof in);
  if (prog.issue(VOSK_SLOT_TCPAP, kReceive, {{3, in}, {4, length}}, {kResp}) == VOSK_RETURN) return 0;
  const uint16_t n = vosk::resp(prog.eib()) == 0 ? vosk::be16(length) : 0;
  unsigned char out[205] = {'E', 'C', 'H', 'O', ' '};
  std::memcpy(out + 5, in, n);
  vosk::set_be16(length, static_cast<uint16_t>(n + 5));
  prog.issue(VOSK_SLOT_TCPAP, kSend, {{1, out}, {2, length}}, {kResp});
  return 0;
}
