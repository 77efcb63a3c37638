// qrvginfo: lists the global configuration, a region's configuration and the environment
// the region programs rely on, or validates the configuration files.
//
//   /r{name}  the region (and its listing)   /g  global   /e  environment   /a  all
//   /t        validate the global and region files (a missing one is created)
// The last of /g /e /a /t /r decides. Exit: the last step's result; 8 after the usage text
// or a parameter error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/setup.h"
#include "tools/common/tool_common.h"

namespace {

using namespace qrv;
using tools::say;


// Turns the command words into one Function and runs it on a single configuration record. QRVGINFO
// obtains the record through g_block, and run fills it with calls to the configuration module
// before a listing prints it. Each configuration call and set-up step leaves its code in g_result,
// which becomes the exit code. The global file comes before the region's set-up, and that before
// the region file.
enum class Function { kRegion, kGlobal, kEnvironment, kAll, kTest };

// Shared by the configuration calls: config clears status and detail before each one, and
// validation_failed reads detail afterwards, so no other call may come between.
cfg::CfgBlock g_block;
// Overwritten by each step, not accumulated.
int32_t g_result = 0;

// A path field up to its first blank.
std::string path_of(const char* field, size_t width) {
  // The field needs no terminator, as the width bounds the scan. A value with a blank inside is
  // cut there: "/opt/tran one" gives "/opt/tran".
  size_t n = 0;
  while (n < width && field[n] != ' ' && field[n] != '\0') ++n;
  return std::string(field, n);
}

// Ten digits hold the largest 32-bit value, 4294967295; smaller ones get leading zeros, so 42
// gives 0000000042.
std::string number(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010u", v);
  return buf;
}

void pair(const char* label, const std::string& value) {
  say(label);
  say(value);
}

const std::string kRule(39, '-');

// A configuration call; on failure the status line (unless `quiet`), and false.
bool config(const char* entry, bool quiet = false) {
  // Cleared so that an earlier failure is not taken for this call's.
  g_block.status = g_block.detail = 0;
  int32_t rc = 1;
  if (!call_by_name(entry, &rc, &g_block).ok()) rc = 1;
  g_result = rc;
  if (g_block.status == 0 && g_block.detail == 0) return true;
  static const char* const kLines[] = {"Error: no region name", "Error: Bad line in config file",
                                       "Error: File not found", "Error: Creating file",
                                       "Error: Opening file",   "Error: Reading file",
                                       "Error: Writing file"};
  // Status 1 is the first text, hence the - 1. The range check keeps the index inside the seven
  // entries; another status fails without a line.
  if (!quiet && g_block.status >= 1 && g_block.status <= 7) say(kLines[g_block.status - 1]);
  // A failure reported only in the block must still give a nonzero exit code.
  if (g_result == 0) g_result = 1;
  return false;
}

// A set-up step; a failure is shown and the run goes on.
int32_t setup_step(int32_t code) {
  g_result = code;
  if (code != 0) {
    char buf[32];
    // The sign is written apart from nine zero-filled digits: -12 gives "-000000012".
    std::snprintf(buf, sizeof buf, "%c%09d", code < 0 ? '-' : '+', code < 0 ? -code : code);
    say(std::string("Environment setup error: ") + buf);
  }
  return code;
}

// Shows what the record holds now. Once a region file has been read, the paths it sets stand here
// in place of the global ones.
void global_listing(const cfg::CfgRecord& r) {
  say("Global configuration details:");
  say(kRule);
  pair("Transaction path(s)", path_of(r.tran_path, 256));
  pair("Map path(s)", path_of(r.map_path, 256));
  pair("File path(s)", path_of(r.file_path, 256));
  pair("Log directory", path_of(r.log_dir, 256));
  pair("Message queue key", number(r.msgq_key));
  pair("Console Daemon Process ID", number(r.daemon_pid));
  pair("Console message redirection setting",
       r.console_redirect == 0 ? "Displayed on console" : "Not displayed on console");
  pair("User group ID", number(r.user_gid));
  pair("Developer Group ID", number(r.dev_gid));
  pair("Administrator Group ID", number(r.admin_gid));
  pair("Operator Group ID", number(r.oper_gid));
}

void region_listing(const cfg::CfgRecord& r) {
  say("Region configuration details:");
  say(kRule);
  // The name keeps its full width of 8, so SITR1 is followed by three blanks.
  pair("System initialisation table (SIT)", std::string(r.sit_name, 8));
  pair("Shared memory/Semaphore key", number(r.shm_key));
  pair("Region Transaction Path(s) ", path_of(r.tran_path, 256));
  pair("Region Map Path(s) ", path_of(r.map_path, 256));
  pair("Region File Path(s) ", path_of(r.file_path, 256));
}

void environment_listing() {
  say("Environment variable settings:");
  say(kRule);
  for (const char* name : {"ZJREGN", "ZJDIR", "ZJMODP", "ZJTRANP", "ZJFILEP", "ZJMAPP", "ZJRDTP",
                           "ZJRFDIR", "ZJSYSFP"}) {
    char value[256];
    // The blanks give path_of its end for a value shorter than the buffer, and make an unset
    // variable an empty line.
    std::memset(value, ' ', sizeof value);
    const char* v = std::getenv(name);
    // Copies at most 256 bytes without a terminator; a longer value is cut.
    if (v != nullptr) std::memcpy(value, v, std::min(std::strlen(v), sizeof value));
    pair(name, path_of(value, sizeof value));
  }
}

void usage() {
  say("ZJ configuration test utility.");
  say(" Optional parameter:");
  say("      /r{region-name}  ZJ region name");
  say(" Additional parameter: (one only)");
  say("      /g               get Global configuration");
  say("      /e               environment settings");
  say("      /a               get all settings");
  say("      /t               test");
}

// Relies on detail from the config call that just failed, where it is the number of the bad line:
// 12 prints as 00012.
void validation_failed(const char* which) {
  say(std::string("Error validating ") + which + " configuration file.");
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", g_block.detail);
  say(std::string("Error in line: ") + buf);
}

void run(Function f, cfg::CfgRecord* r) {
  switch (f) {
    case Function::kGlobal:
      if (config(cfg::kCfgGetG)) global_listing(*r);
      return;
    case Function::kTest:
      // Quiet, because validation_failed prints its own lines. A bad global file ends the test
      // before the region file is looked at.
      if (!config(cfg::kCfgCreateG, true)) return validation_failed("global");
      setup_step(skel::region_environment_setup(r));
      if (!config(cfg::kCfgCreateR, true)) return validation_failed("region");
      // Only the last step decides on this message; a failed environment step has printed its own
      // line and the run went on.
      if (setup_step(skel::region_directory_setup(r)) == 0)
        say("Global/Region configuration files validated.");
      return;
    default:
      break;
  }
  // The region's directory lies under the configured region base, which the global file
  // holds: it is read first.
  if (!config(cfg::kCfgGetG)) return;
  setup_step(skel::region_environment_setup(r));
  if (!config(cfg::kCfgGetR)) return;
  // The region listing needs only the record, so it returns before the directory set-up.
  if (f == Function::kRegion) return region_listing(*r);
  setup_step(skel::region_directory_setup(r));
  if (f == Function::kAll) {
    global_listing(*r);
    region_listing(*r);
  }
  environment_listing();
}

}  // namespace

int32_t QRVGINFO(const tools::CommandParam& command) {
  if (int32_t s = skel::startup_setup(); s != 0) return s;
  cfg::CfgRecord* r = area::load_configuration(&g_block);
  if (r == nullptr) return 1;
  g_result = 0;

  // Without a word the region is listed.
  Function f = Function::kRegion;
  bool stop = false;
  // The loop goes on after a bad word, so each one is reported and nothing runs until all are
  // read.
  for (const skel::Word& w : skel::split_words(tools::param_text(command))) {
    if (skel::whole_switch(w, "H")) {
      usage();
      stop = true;
    } else if (skel::whole_switch(w, "G")) {
      f = Function::kGlobal;
    } else if (skel::whole_switch(w, "E")) {
      f = Function::kEnvironment;
    } else if (skel::whole_switch(w, "A")) {
      f = Function::kAll;
    } else if (skel::whole_switch(w, "T")) {
      f = Function::kTest;
    } else if (area::region_switch(w, r)) {
      f = Function::kRegion;
    } else {
      skel::parameter_error(w);
      stop = true;
    }
  }
  // Checked before run, so a usage request or a bad word keeps valid switches beside it from
  // acting.
  if (stop) return tools::kExitWords;
  run(f, r);
  return g_result;
}

int main(int argc, char** argv) {
  return skel::exit_code(QRVGINFO(tools::command_param(argc, argv, 254)));
}
