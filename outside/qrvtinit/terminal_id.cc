/*
 * Turns a counter in the region area into four-character terminal ids and chains connection blocks
 * into the terminal table under them. A caller that has an id goes straight to install_terminal.
 * One without an id uses install_terminal_made_id, which draws ids through next_terminal_id and
 * retries while the table answers that the id is taken.
 */
#include "outside/qrvtinit/terminal_id.h"

#include <atomic>
#include <cstring>

#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"

namespace qrv {
namespace {

// One atomic step of the counter: every caller, in any process, gets a value of its own.
uint32_t increment(RegionArea* area) {
  auto* word = reinterpret_cast<uint8_t*>(&area->terminal_id_counter);
  std::atomic_ref<uint32_t> counter(*reinterpret_cast<uint32_t*>(word));
  return counter.fetch_add(1) + 1;
}

}  // namespace

bool terminal_id_of(uint32_t c, char out[4]) {
  const uint32_t d = (c / 53) % 1000;
  const uint32_t r = c - 53 * (c / 53);
  uint8_t first = static_cast<uint8_t>(r % 256);
  // Multiples of 53 leave r at 0 and give no id; out is then left as it was.
  if (first == 0) return false;
  first = static_cast<uint8_t>(first + 0x40);
  // r runs from 1 to 52: 26 gives 0x5A, Z, while 27 gives 0x5B and must jump 6 places to a.
  // Counter value 80 has d = 1 and r = 27, so its id is a001.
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

uint8_t install_terminal(GlobalRequestAnchor* anchor, Pcb* block, const char id[4]) {
  auto* entry = reinterpret_cast<uint8_t*>(block);
  std::memcpy(entry + 0x08, id, 4);
  std::memcpy(entry + 0x0c, id, 4);
  std::memset(entry + 0x10, ' ', 4);
  TmpRequest r{};
  r.function = kTmpTerminals;
  r.operation = kOpRechain;
  r.entry = entry;
  anchor->kj_tmp(&r);
  return r.result;
}

uint8_t install_terminal_made_id(GlobalRequestAnchor* anchor, Pcb* block, char out[4]) {
  // Every id of the counter's cycle once at most.
  constexpr int kMaxTries = 53 * 1000;
  uint8_t result = kTmpAlreadyThere;
  // A result other than "taken" ends the loop, failures included, and out then holds the last id
  // tried.
  for (int i = 0; i < kMaxTries && result == kTmpAlreadyThere; ++i) {
    next_terminal_id(anchor->area, out);
    result = install_terminal(anchor, block, out);
  }
  return result;
}

}  // namespace qrv
