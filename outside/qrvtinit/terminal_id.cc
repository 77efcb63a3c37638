#include "outside/qrvtinit/terminal_id.h"

#include <atomic>

namespace qrv {
namespace {

uint32_t increment(RegionArea* area) {
  auto* word = reinterpret_cast<uint8_t*>(&area->terminal_id_counter);
  std::atomic_ref<uint32_t> counter(*reinterpret_cast<uint32_t*>(word));
  for (;;) {
    const uint32_t c = counter.fetch_add(1) + 1;
    if (counter.load() == c) return c;
  }
}

}  // namespace

bool terminal_id_of(uint32_t c, char out[4]) {
  const uint32_t d = (c / 53) % 1000;
  const uint32_t r = c - 53 * (c / 53);
  uint8_t first = static_cast<uint8_t>(r % 256);
  if (first == 0) return false;
  first = static_cast<uint8_t>(first + 0x40);
  if (first >= 0x5B) first = static_cast<uint8_t>(first + 6);
  out[0] = static_cast<char>(first);
  out[1] = static_cast<char>('0' + d / 100);
  out[2] = static_cast<char>('0' + (d / 10) % 10);
  out[3] = static_cast<char>('0' + d % 10);
  return true;
}

void next_terminal_id(RegionArea* area, char out[4]) {
  while (!terminal_id_of(increment(area), out)) {
  }
}

}  // namespace qrv
