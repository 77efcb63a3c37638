// SHIPLINK: the program a shipped LINK runs in the partner region. Its communication area
// "ABEND..." makes it abend with code RBAB; any other gets " DONE IN RB" after its first
// word.
#include <cstring>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"

namespace {
unsigned char ws[64];
vosk::Program prog(ws, sizeof ws);
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t SHIPLINK(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  auto* area = static_cast<char*>(commarea);
  const uint16_t length = vosk::calen(prog.eib());
  if (area == nullptr || length < 16) return 0;
  if (std::memcmp(area, "ABEND", 5) == 0) {
    vosk_abend(prog.raw(), "RBAB", 1, 0);
    return 0;
  }
  const char* end = static_cast<const char*>(std::memchr(area, ' ', length));
  const size_t at = end == nullptr ? 0 : static_cast<size_t>(end - area);
  const char done[] = " DONE IN RB";
  if (at + sizeof done - 1 <= length) std::memcpy(area + at, done, sizeof done - 1);
  return 0;
}
