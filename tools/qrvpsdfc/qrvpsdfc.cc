// qrvpsdfc: has the definition databases of the development system created by its two
// modules, qrv0scrn (the mapset store) and qrvictlc, then clears the screen. Takes no
// switches ("-H" shows a one-line usage). Exit: 0; the first non-zero result of a module;
// 6 when the global configuration cannot be had; a set-up step's status; 8 after the usage.
#include <cstdint>
#include <cstring>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"
#include "platform/video/video.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/setup.h"
#include "tools/common/devel_block.h"
#include "tools/common/tool_common.h"
#include "tools/qrvpsdfc/qrvpsdfc.h"

namespace qrv {
namespace {

constexpr size_t kSetupBlockLength = 72;

cfg::CfgBlock g_block;
char g_setup[kSetupBlockLength];
char g_function[3];
char g_control[tools::kDevelControlLength];
char g_request[tools::kDevelAreaLength];
char g_work[tools::kDevelAreaLength];

// The set-up block of qrv0scrn: +0 the byte 0, +1, +3 and +5 the value 1, +24 "1", blanks.
void fill_setup_block() {
  std::memset(g_setup, ' ', sizeof g_setup);
  g_setup[0] = 0;
  for (int at : {1, 3, 5}) {
    g_setup[at] = 0;
    g_setup[at + 1] = 1;
  }
  g_setup[24] = '1';
}

int32_t call(const char* entry, auto... args) {
  int32_t rc = 0;
  if (!call_by_name(entry, &rc, args...).ok()) rc = 12;
  return rc;
}

}  // namespace

int32_t QRVPSDFC(const tools::CommandParam& command) {
  const std::vector<skel::Word> words = skel::split_words(tools::param_text(command));
  if (!words.empty() && skel::whole_switch(words[0], "H")) {
    tools::say("qrvpsdfc: creates the development system's definition databases; no parameters");
    return tools::kExitWords;
  }
  skel::save_start_directory();
  if (int32_t s = skel::startup_setup(); s != 0) return s;
  skel::restore_start_directory();
  cfg::CfgRecord* r = area::load_configuration(&g_block);
  if (r == nullptr) return 1;
  g_block.status = g_block.detail = 0;
  int32_t rc = 0;
  (void)call_by_name(cfg::kCfgCreateG, &rc, &g_block);
  if (g_block.status != 0 || g_block.detail != 0) return tools::kExitConfig;
  if (int32_t s = skel::region_environment_setup(r); s != 0) return s;
  if (int32_t s = skel::region_directory_setup(r); s != 0) return s;
  skel::restore_start_directory();

  fill_setup_block();
  tools::fill_devel_control(g_control);
  std::memset(g_request, ' ', sizeof g_request);
  std::memset(g_work, ' ', sizeof g_work);
  tools::say("Creating SDF/SCR databases...");
  const int32_t screens = call("QRV0SCRN", g_setup, g_request, g_work);
  std::memcpy(g_function, "006", 3);
  const int32_t control = call("QRVICTLC", g_function, g_control, g_request, g_work);
  loader().cancel("qrv0scrn");
  loader().cancel("qrvictlc");
  const int32_t cleared = default_video().clear();
  if (screens != 0) return screens;
  if (control != 0) return control;
  return cleared;
}

}  // namespace qrv

