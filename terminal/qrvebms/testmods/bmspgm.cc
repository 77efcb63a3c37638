// A program of the BMS tests: sends map A of mapset ONE into task storage (SET), looks the
// stored page up with QRVKJSET, sends it again with send text in its mapped form, then
// receives the map from the terminal and sends the field it got (8 characters) as text.
#include "api/vosk.hpp"

namespace {
char ws[64];
vosk::Program prog(ws, sizeof ws);
unsigned char symbolic[64];
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t BMSPGM(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  void* table = nullptr;
  if (prog.send_map("A      ", "ONE    ", nullptr, 0, 0, 0, &table) == VOSK_RETURN) return 0;
  void* page = nullptr;
  QRVKJSET(table, &page);
  if (page == nullptr) return 0;
  const auto* p = static_cast<const unsigned char*>(page);
  if (prog.send_text_mapped(p + 12, vosk_be16(p + 8)) == VOSK_RETURN) return 0;
  if (prog.receive_map("A      ", "ONE    ", symbolic) == VOSK_RETURN) return 0;
  prog.send_text(reinterpret_cast<const char*>(symbolic + 3), 8);
  return 0;
}
