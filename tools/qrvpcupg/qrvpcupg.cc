/*
 * Runs its steps in a fixed order, ending early with a step's code when it fails: base set-up,
 * configuration record, command words, the two configurations, environment, directories and last
 * the walk over the definition file. The configuration record ties them together, as the -r word
 * writes the region name there before the later steps use it. The walk uses one RdClient, whose
 * area holds the record just read; it is changed in place and written back from there.
 */
#include "tools/qrvpcupg/qrvpcupg.h"

#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/video/video.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/setup.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"
#include "resource/rdfile/rd_upgrade.h"

namespace {

using namespace qrv;
using tools::say;


void usage() {
  say("ZJ Development System");
  say(" Optional parameters:");
  say("      -r{region-name}      ZJ region name");
  say(" Note: a \"/\" may replace the \"-\".");
}

// Shows the word at exactly kWordWidth characters, cut or blank-filled, so the line has the same
// length for any word.
void word_error(const skel::Word& w) {
  std::string shown = w.typed.substr(0, skel::kWordWidth);
  shown.resize(skel::kWordWidth, ' ');
  say("Development System command parameter error: ");
  say("    " + shown);
}

// Line 25 of the screen, or a plain line without one.
void line25(const std::string& text) { default_video().write_at(25, 1, text); }

std::string error_line(const rd::RdClient& rd) {
  return tools::file_error_line(rd.cb().result, rd.cb().status);
}

// The walk over every record: each of an older layout is completed, stamped and replaced.
int32_t upgrade(rd::RdClient& rd) {
  uint8_t r = rd.call(rd::kOpenUpdate);
  // Without a file there is nothing to upgrade; that counts as success, and no file is made.
  if (r == rd::kNoFile) return 0;
  if (r != rd::kDone) {
    // The version flag is looked at before the result code, so its message wins when both apply.
    if (rd.cb().version_flag == 1) line25("Resource file version not compatible with this program");
    else if (r == rd::kWrongLevel) line25("Resource file not at same level as this program");
    else line25(error_line(rd));
    return tools::kExitFailed;
  }
  rd::RdKey start;
  std::memset(start.bytes, 0, sizeof start.bytes);
  // Byte 8 of a key is the record type. With zeros around it this is the lowest key of type kSit,
  // where the walk begins.
  start.bytes[8] = rd::kSit;
  std::string first_failure;
  int failures = 0;
  for (r = rd.call(rd::kStartRead, start); r == rd::kDone; r = rd.call(rd::kReadNext)) {
    // A record the upgrade rule leaves alone is not written, so it stays as it was byte for byte.
    if (!rd::upgrade_record(rd.area())) continue;
    // A failed rewrite does not end the walk. The text of the first failure is built at once,
    // because the next call puts its own result into the control block.
    if (rd.call(rd::kRewrite) != rd::kDone && failures++ == 0) first_failure = error_line(rd);
  }
  // kNotFound is the normal end of the walk; any other code counts as a failure, shown only if no
  // rewrite failed earlier.
  if (r != rd::kNotFound && failures++ == 0) first_failure = error_line(rd);
  rd.call(rd::kClose);
  if (failures == 0) return 0;
  say(first_failure);
  return tools::kExitFailed;
}

}  // namespace

int32_t QRVPCUPG(const tools::CommandParam& command) {
  skel::save_start_directory();
  if (int32_t s = tools::setup_check(skel::startup_setup()); s != 0) return s;
  cfg::CfgBlock block;
  cfg::CfgRecord* record = area::load_configuration(&block);
  if (record == nullptr) return tools::kExitConfig;

  bool usage_shown = false;
  for (const skel::Word& w : skel::split_words(tools::param_text(command))) {
    // A single character cannot be a switch with its letter, so it is refused before the switch
    // tests.
    if (w.typed.size() < 2) {
      word_error(w);
      return tools::kExitWords;
    }
    if (skel::whole_switch(w, "W")) continue;
    if (skel::whole_switch(w, "H")) {
      usage();
      // The words after -h are still checked, so -h -x prints the usage and then the parameter
      // error.
      usage_shown = true;
      continue;
    }
    if (skel::value_switch(w, 'R', record->region_name, 8)) continue;
    word_error(w);
    return tools::kExitWords;
  }
  // Returns before the configuration entries are called, so asking for the usage creates no
  // configuration file.
  if (usage_shown) return tools::kExitWords;

  for (const char* entry : {cfg::kCfgCreateG, cfg::kCfgCreateR}) {
    if (!area::cfg_ok(entry, &block)) {
      say(tools::config_error_line(block.status, block.detail));
      return tools::kExitConfig;
    }
  }
  if (int32_t s = tools::setup_check(skel::region_environment_setup(record)); s != 0) return s;
  if (int32_t s = tools::setup_check(skel::region_directory_setup(record)); s != 0) return s;

  rd::RdClient rd;
  int32_t result = upgrade(rd);
  // Comes before the result is tested, so the client is finished after a failed walk too.
  rd.finish();
  if (result != 0) return result;
  skel::restore_start_directory();
  return 0;
}
