// qrvgglbl: the region-global process. Has the region built (qrvginit, qrvgini2), asks the
// console daemon for the region's task processes, printer process and gateways, reports the
// region up or failed, then runs the main loop until the region ends and has the region
// removed (qrvgterm). SIGTERM ends the loop cleanly.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "global/lock.h"
#include "global/process_state.h"
#include "global/trace.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "outside/qrv0crtp/qrv0crtp.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "platform/rfh/units.h"
#include "region/area/area.h"
#include "region/area/daemon_client.h"
#include "global/schd/region_time.h"
#include "region/qrvgglbl/global_loop.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"

using namespace qrv;

using area::daemon_call;

namespace {

// Written by the signal handler and read through the stop_requested hook, so SIGTERM takes effect
// where the loop asks for it. A handler may portably do little more than store to a volatile
// sig_atomic_t.
volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// One message object shared by the whole process. The letters stay set from one message to the
// next, so both show and the console hook set them before the number.
skel::Messages g_messages("SI");

void show(const char* letters, int number) {
  g_messages.set_letters(letters);
  g_messages.set(number, {});
  g_messages.show_and_log();
}

void call_term(GlobalRequestAnchor* anchor, int32_t* rc) {
  *rc = 0;
  (void)call_by_name("QRVGTERM", rc, anchor);
}

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);

  // 1-3. The record, the region built.
  void* cfgp = nullptr;
  cfg::CfgRecord* record = nullptr;
  if (loader().bind(cfg::kQrv0Cfgp, &cfgp).ok()) record = reinterpret_cast<cfg::CfgRecordFn>(cfgp)();
  // These are static because pointers to them outlive the calls below: process_state keeps the
  // block's address as its current request, and the loop is given the anchor.
  static GlobalRequestAnchor anchor{};
  static GlobalRequestBlock block{};
  static uint32_t rc_area = 0;
  // Blank-filled with no terminating zero; the TCP gateway text below copies it up to the first
  // blank.
  char machine[30];
  std::memset(machine, ' ', sizeof machine);
  // Starts at -1, so a qrvginit that returns without setting a code counts as failed, not as 0.
  int32_t init_rc = -1;
  if (!call_by_name("QRVGINIT", &init_rc, &anchor, &rc_area, machine).ok()) init_rc = 1;
  (void)loader().cancel("qrvginit");
  bool stop = init_rc != 0;

  // The message module qrvginit opened went with its loader: this process reads the file too.
  g_messages.load();
  g_messages.open();

  // 5. The operating-system entries, by name from the forwarding library.
  OsCalls os;
  if (!bind_os_calls_by_name(&os).ok()) os = platform_os_calls();

  int32_t exit_rc = init_rc;
  if (!stop) {
    int32_t ini2_rc = -1;
    if (!call_by_name("QRVGINI2", &ini2_rc, &anchor, &block).ok()) block.response = 1;
    (void)loader().cancel("qrvgini2");
    if (block.response != 0) {
      stop = true;
      // The program's own code wins and the block's response is used only when that code is 0:
      // code 0 with response 4 gives 4. The region qrvginit built is then removed here, because
      // the main loop and its clean-up are not reached.
      exit_rc = ini2_rc != 0 ? ini2_rc : block.response;
      int32_t term_rc = 0;
      call_term(&anchor, &term_rc);
    }
  }

  RegionArea* area = anchor.area;
  area::RegionTime next_check{};
  uint8_t buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  uint32_t count = 0;
  if (!stop) {
    area::adopt(&anchor, os, true);
    process_state().current = &block;
    area::region_now().store(area->start_time);
    area::unlock();

    // 11. Task processes.
    if (uint16_t n = area->task_processes.get(); n != 0) {
      count = n;
      if (area->request_trace == 1) area::trace(1, 0x10, kKindData, load_be32(reinterpret_cast<const uint8_t*>("NSRV")), n);
      // The argument is "-r", the name in its full eight bytes with padding, and a zero at byte
      // 10. Without a configuration record the fixed name is used.
      std::memset(buffer, ' ', sizeof buffer);
      std::memcpy(buffer, "-r", 2);
      std::memcpy(buffer + 2, record != nullptr ? record->region_name : "ZJVOSK  ", 8);
      buffer[10] = 0;
      (void)daemon_call(4, count, buffer);
      // The first check of the task processes is due 20 seconds from now. The time is kept as a
      // day and seconds, so 86390 becomes 86410 and then second 10 of the next day. With no task
      // processes next_check stays zero.
      area::RegionTime now = area::region_now();
      now.seconds += 20;
      if (now.seconds >= 86400) {
        now.seconds -= 86400;
        ++now.day;
      }
      next_check = now;
    }
    // 12. Printer.
    if (area->printer_support == 1) {
      count = 0;
      std::memset(buffer, 0, sizeof buffer);
      (void)daemon_call(5, count, buffer);
      if (area->request_trace == 1) area::trace_text(1, 0x11, kKindData, "PRT-SUPP");
    }
    // 13. Gateways: TCP, named pipes, NetBIOS, IPX.
    count = 0;
    // A machine named HOST1 gives "/PQKNTCP /MHOST1". The prefix has 11 characters and the machine
    // name at most 30, so the text and its zero fit the 64 bytes.
    if (area->gateway_tcp == 1) {
      std::string text = "/PQKNTCP /M";
      for (size_t i = 0; i < sizeof machine && machine[i] != ' ' && text.size() < 64; ++i) text += machine[i];
      std::memcpy(buffer, text.data(), text.size());
      if (text.size() < 64) buffer[text.size()] = 0;
      (void)daemon_call(6, count, buffer);
    }
    struct Gate {
      uint8_t flag;
      const char* text;
    } gates[] = {{area->gateway_named_pipes, "/PQKNNAMP"},
                 {area->gateway_netbios, "/PQKNNETB"},
                 {area->gateway_ipx, "/PQKNIPX"}};
    for (const Gate& g : gates) {
      if (g.flag != 1) continue;
      // Blanking the buffer first removes the longer TCP text; otherwise part of the machine name
      // would remain behind the shorter gateway text.
      std::memset(buffer, ' ', sizeof buffer);
      const size_t n = std::strlen(g.text);
      std::memcpy(buffer, g.text, n);
      buffer[n] = 0;
      (void)daemon_call(6, count, buffer);
    }
    show("SI", 1000);
  }

  // 15. The daemon learns the outcome.
  (void)daemon_call(stop ? 3 : 2, count, buffer);
  // Leaves only after the daemon has been told of the failure with code 3. The area pointer may be
  // unusable here, so nothing below may run after a failed start.
  if (stop) return skel::exit_code(exit_rc);

  // No wall_clock hook is set, so the loop's in_doubt_step takes its time from std::time.
  gglbl::LoopHooks hooks;
  hooks.daemon = daemon_call;
  hooks.message = [](int n) { show("KC", n); };
  hooks.stop_requested = [] { return g_stop != 0; };
  hooks.in_doubt = [] {
    std::vector<rfh::InDoubtUnit> units;
    uint32_t count = 0;
    rfh::units_in_doubt(16, &units, &count);
    return units;
  };
  // The message takes two inserts: missing ones become empty and further ones are dropped.
  // in_doubt_step passes the unit id and the partner.
  hooks.console = [](const char* letters, int number, const std::vector<std::string>& inserts) {
    g_messages.set_letters(letters);
    g_messages.set(number, {inserts.size() > 0 ? inserts[0] : "", inserts.size() > 1 ? inserts[1] : ""});
    g_messages.show_and_log();
  };
  gglbl::GlobalLoop loop(area, &anchor, hooks);
  loop.set_next_check(next_check);
  loop.run();

  // 13. The region is gone.
  std::memset(buffer, 0, sizeof buffer);
  (void)daemon_call(13, 0, buffer);
  // Gives back nested holds one at a time. A failed release ends the loop too, so it can't spin,
  // and this comes before the process state ends and QRVGTERM removes the region.
  while (process_state().holds_lock() && release_global_lock() == 0) {
  }
  end_process_state();
  int32_t term_rc = 0;
  call_term(&anchor, &term_rc);
  return skel::exit_code(term_rc);
}
