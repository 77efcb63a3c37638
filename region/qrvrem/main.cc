// qrvrem: starts a region. Makes sure the region's configuration exists, then asks the
// console daemon to start the region, naming the system initialisation table when /o gives
// one.
#include <cctype>
#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "region/area/daemon_client.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

int main(int argc, char** argv) {
  if (int32_t s = skel::startup_setup(); s != 0) return skel::exit_code(s);
  skel::Messages m("CD");
  m.load();
  cfg::CfgBlock block;
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &block);
  m.open();
  m.set_letters("CD");
  cfg::CfgRecord* record = block.record;
  // Tested before the command line is read, because the region switch gets this record to work on.
  if (record == nullptr) return 1;

  char sit[8];
  std::memset(sit, ' ', sizeof sit);
  bool have_sit = false;
  skel::CommandReader reader({"ZJ region start.", " Optional parameters:",
                              "      /r{region-name}  ZJ region name",
                              "      /o{sit-name}     System Initialization Table"});
  // Words shorter than two characters are refused first. The region switch has the first claim on
  // a word, then /o.
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    if (area::region_switch(w, record)) return true;
    if (skel::value_switch(w, 'O', sit, 8)) {
      // value_switch copies the word as typed, so the name is raised to upper case here: "/oabc"
      // gives "ABC" and five blanks.
      for (char& c : sit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      have_sit = true;
      return true;
    }
    return false;
  });
  // The reader has gone through all words by now, so each wrong one has been shown. A request for
  // the usage text ends here too, with code 8.
  if (!ok) return 8;

  bool failed = true;
  int32_t result = 0;
  if (!area::cfg_ok(cfg::kCfgGetG, &block)) {
    m.set_letters("SI");
    m.set(1840, {});
    m.show();
    m.set_letters("CD");
    result = 1;
  } else {
    // The directory step runs only when the environment step gave 0, so s holds the first failure
    // and the message names that one.
    int32_t s = skel::region_environment_setup(record);
    if (s == 0) s = skel::region_directory_setup(record);
    if (s != 0) {
      skel::set_setup_failure(m, s, area::trimmed(record->region_name, 8));
      m.show_and_log();
      return skel::exit_code(s);
    }
    if (!area::cfg_ok(cfg::kCfgCreateR, &block)) {
      m.set(1011, {area::trimmed(record->region_name, 8)});
      m.show_and_log();
      skel::config_status_report(m, block.status, block.detail, "CD", 1012);
      return 7;
    }
    uint8_t buffer[64] = {};
    // With /oabc the daemon gets "/OABC" and five blanks, ten bytes in all, followed by zeros.
    // Without /o the whole buffer stays zero.
    if (have_sit) {
      std::memcpy(buffer, "/O", 2);
      std::memcpy(buffer + 2, sit, 8);
    }
    result = area::daemon_call(0, 0, buffer);
    switch (result) {
      case 0: failed = false; break;
      case -1: m.set(52, {}); m.show(); break;
      // No message of its own for -2; the closing message 51 still reports the failure.
      case -2: break;
      case -3: m.set(53, {}); m.show(); break;
      default: m.set(54, {"", skel::Messages::four_digits(result)}); m.show(); break;
    }
  }
  m.set(failed ? 51 : 50, {});
  m.show();
  m.close();
  // Negative results become positive codes, -2 ending as 2, and a multiple of 256 ends as 1 rather
  // than 0.
  return failed ? skel::exit_code(result) : 0;
}
