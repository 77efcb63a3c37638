// qrvgtrtd: forces a dump of a running region. Attaches through qrvgreqi with an anchor of
// its own and calls the dump writer qrvgdump with the dump code "DUMP" and its own name;
// /f asks for the free-storage chain too.
#include <cstring>
#include <string>

#include "global/records/anchor.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "platform/loader/loader.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

// Exit codes: 8 for a refused command line, 7 when the region's settings can't be read, 1 for a
// missing record or a failure shown through fail, otherwise what startup or the dump writer
// returned.
int main(int argc, char** argv) {
  static GlobalRequestAnchor anchor;
  static uint32_t rc_area = 0;
  std::memset(static_cast<void*>(&anchor), 0, sizeof anchor);
  anchor.rc_area = &rc_area;
  if (int32_t s = skel::startup_setup(); s != 0) return skel::exit_code(s);
  skel::Messages m("SI");
  m.load();
  cfg::CfgBlock block;
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &block);
  m.open();
  m.set_letters("SI");
  cfg::CfgRecord* record = block.record;
  if (record == nullptr) return 1;

  bool faqe = false;
  skel::CommandReader reader({"ZJ force system dump utility.", " Optional parameters:",
                              "      /f               Dump FAQE chain",
                              "      /r{region-name}  ZJ region name"});
  // A word that is neither /f nor a region switch, or is shorter than two characters, is refused.
  // The region switch is given the record, which the setup steps below then work from.
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    if (skel::whole_switch(w, "F")) {
      faqe = true;
      return true;
    }
    if (area::region_switch(w, record)) return true;
    return false;
  });
  if (!ok) return 8;

  // Shows the message under the letters FD and returns 1 for main to pass on. Message 1851 below
  // does not go through here and keeps the letters SI.
  auto fail = [&](int number, std::initializer_list<std::string> inserts) {
    m.set_letters("FD");
    m.set(number, inserts);
    m.show_and_log();
    return 1;
  };
  (void)call_by_name(cfg::kCfgGetG, &rc, &block);
  // Setup code 10 becomes message 4, code 12 becomes message 5 and other failures message 6.
  if (int32_t s = skel::region_environment_setup(record); s != 0)
    return fail(s == 10 ? 4 : s == 12 ? 5 : 6, {});
  if (!call_by_name(cfg::kCfgGetR, &rc, &block).ok() || block.status != 0 || block.detail != 0) {
    m.set(1851, {});
    m.show_and_log();
    return 7;
  }
  if (skel::region_directory_setup(record) != 0) return fail(3, {});

  anchor.key = record->shm_key;
  int32_t attach = -1;
  // A key of 0 is refused without calling QRVGREQI. Since attach starts at -1, a call that sets no
  // code also counts as failed.
  if (anchor.key == 0 || !call_by_name("QRVGREQI", &attach, &anchor).ok() || attach != 0)
    return fail(2, {area::trimmed(record->region_name, 8)});
  // Both fields are eight bytes, padded with blanks and without a terminating zero.
  std::memcpy(anchor.dump_code, "DUMP    ", 8);
  std::memcpy(anchor.dump_caller, "qrvgtrtd", 8);
  anchor.dump_kind = 8;
  anchor.dump_force = faqe ? 0xFF : 0;
  int32_t dumped = 0;
  if (!call_by_name("QRVGDUMP", &dumped, &anchor).ok()) dumped = 1;
  // Takes the name from the attached area, so the closing message names the region that was
  // dumped.
  std::memcpy(record->region_name, anchor.area->region_name, 8);
  m.set_letters("FD");
  m.set(1, {area::trimmed(record->region_name, 8)});
  m.show_and_log();
  return skel::exit_code(dumped);
}
