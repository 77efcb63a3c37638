// SYSPSET, a program of the terminal drives: transactions TSYn set the region's number of task
// processes to n (system change, option 14) and show the outcome on the screen.
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "samples/demo/demo_screen.h"

namespace {

unsigned char ws[64];
vosk::Program prog(ws, sizeof ws);

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t SYSPSET(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const char digit = prog.eib().eibtrnid[3];
  vosk_option list[2];
  vosk_option_inline(&list[0], 14, static_cast<uint32_t>(digit - '0'));
  vosk_option_end(&list[1]);
  prog.issue(VOSK_SLOT_SYSPG, 0x5404, {{2, list}}, {demo::kResp});
  const std::string text = demo::at(0, 1) + demo::field(demo::kProtected) + "TASKS SET TO " +
                           std::string(1, digit) + ", RESPONSE " +
                           std::to_string(vosk::resp(prog.eib()));
  demo::send_screen(prog, text);
  return 0;
}
