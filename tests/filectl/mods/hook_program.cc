// A test application program whose body is the test's own: it enters as every program does
// and then calls the procedure whose address FC_HOOK holds (in hexadecimal) with its program
// record, so the test issues file commands through this program's command slots.
#include <cstdint>
#include <cstdlib>

#include "api/vosk.hpp"

#ifndef PROG_OPTIONS
#define PROG_OPTIONS 0
#endif

namespace {
unsigned char ws[4096];
vosk::Program prog(ws, sizeof ws, PROG_OPTIONS);
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PROG_NAME(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  if (const char* hook = std::getenv("FC_HOOK")) {
    auto body = reinterpret_cast<void (*)(vosk::Program*)>(std::strtoull(hook, nullptr, 16));
    if (body != nullptr) body(&prog);
  }
  return 0;
}
