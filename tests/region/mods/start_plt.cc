// qrvzplt of the start-up test, first on the transaction path: "PIP1" records its process and
// waits until ZJDIR/pip1 exists (30 s at most), so the region stays starting while the test
// looks at the other task process; "PIP2" and "SDP2" record their process.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "api/vosk.hpp"
#include "tests/region/program_log.h"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QRVZPLT(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const std::string tran(prog.eib().eibtrnid, 4);
  log_line("PLT " + tran + " pid " + std::to_string(::getpid()));
  const char* zj = std::getenv("ZJDIR");
  if (tran == "PIP1" && zj != nullptr) {
    const std::string go = std::string(zj) + "/pip1";
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < 3000 && !exists(go); ++i) ::nanosleep(&step, nullptr);
  }
  return 0;
}
