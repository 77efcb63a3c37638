// A program for real task processes (built as E2EPROG and E2ENEXT): marks "NAME:TRAN:TASKNO"
// (the EIB's packed task number in hex) in the file TC_MARKS names, then by its transaction
// id: TAB1 abends "ZZ01", TAB2 gets storage of length 0 without a handler, TXC1 transfers
// control to E2ENEXT, TSH1 asks for the region's shutdown with program list table T1; any
// other returns.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"

#define STR2(x) #x
#define STR(x) STR2(x)

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PROG_NAME(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const std::string tran(prog.eib().eibtrnid, 4);
  if (const char* file = std::getenv("TC_MARKS")) {
    if (FILE* f = std::fopen(file, "a")) {
      const unsigned char* t = prog.eib().eibtaskn;
      std::fprintf(f, "%s:%s:%02X%02X%02X%02X\n", STR(PROG_NAME), tran.c_str(), t[0], t[1], t[2],
                   t[3]);
      std::fclose(f);
    }
  }
  if (tran == "TAB1") vosk_abend(prog.raw(), "ZZ01", 0, 0);
  if (tran == "TAB2") {
    void* area = nullptr;
    vosk_getmain(prog.raw(), &area, 0, 0, nullptr, 0);
  }
  if (tran == "TSH1") vosk_shutdown(prog.raw(), "T1", 0, 0);
  if (tran == "TXC1" && std::strcmp(STR(PROG_NAME), "E2EPROG") == 0) {
    vosk_xctl(prog.raw(), "E2ENEXT ", nullptr, 0);
  }
  return 0;
}
