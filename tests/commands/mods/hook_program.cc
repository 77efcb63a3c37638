// A test application program: its entry code runs, then the test's hook "cmd_hook" (found
// in the test program) issues the commands through the program's own record. PROG_NAME
// names it; PROG_OPTIONS are its record options. Its static count of starts shows whether
// the module was loaded afresh.
#include <dlfcn.h>

#include "api/vosk.h"

#ifndef PROG_OPTIONS
#define PROG_OPTIONS 0
#endif
#define STR2(x) #x
#define STR(x) STR2(x)

namespace {

unsigned char ws[256];
vosk_program prog = VOSK_PROGRAM(ws, sizeof ws, PROG_OPTIONS, 0);
int starts = 0;

using Hook = int (*)(const char* name, vosk_program* p, void* commarea, int starts);

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PROG_NAME(void* eib, void* commarea) {
  if (vosk_enter(&prog, eib, commarea) != 0) return 0;
  ++starts;
  if (auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "cmd_hook"))) {
    hook(STR(PROG_NAME), &prog, commarea, starts);
  }
  return 0;
}
