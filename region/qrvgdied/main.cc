// qrvgdied: relays the death of a region process into its region. Started by the console
// daemon with "/r" and the region name and a word of exactly 10 digits (the process id) and
// a kind letter (S, D, P, G), it pushes a process-death element at the head of the
// region-global process's schedule chain and wakes it.
#include <cstring>
#include <string>

#include "global/process_state.h"
#include "global/storage.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "platform/bytes/bytes.h"
#include "region/area/area.h"
#include "region/area/exit_guard.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

constexpr uint8_t kTraceRelay = 0x10;

const char* transaction_of(char letter) {
  switch (letter) {
    case 'S': return "_SVR";
    case 'D': return "_DSV";
    case 'P': return "_PRT";
    case 'G': return "_GTE";
    default: return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)skel::startup_setup();
  OsCalls os;
  if (!bind_os_calls_by_name(&os).ok()) os = platform_os_calls();
  skel::Messages m("SP");
  m.load();
  m.open();
  m.set_letters("SP");
  cfg::CfgBlock block;
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &block);
  cfg::CfgRecord* record = block.record;
  if (record == nullptr) return 1;

  std::string word;
  skel::CommandReader reader({"ZJ relay for process death.", " Optional parameters:",
                              "      /r{region-name}  ZJ region name",
                              "      {region-name}    Process death info"});
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    if (area::region_switch(w, record)) return true;
    word = w.typed;
    return true;
  });
  if (!ok) return 8;

  auto refuse = [&](int reason) {
    m.set(1, {"0" + std::to_string(reason)});
    m.show_and_log();
    return reason;
  };
  // Exactly 10 digits, not all zero, and the kind letter: a mistyped id must not name a
  // live process's block.
  const char letter = word.size() > 10 ? word[10] : ' ';
  const char* transaction = transaction_of(letter);
  if (transaction == nullptr) return refuse(1);
  bool digits = word.size() == 11, zero = true;
  for (size_t i = 0; digits && i < 10; ++i) {
    digits = word[i] >= '0' && word[i] <= '9';
    zero = zero && word[i] == '0';
  }
  if (!digits || zero) return refuse(2);
  const uint32_t pid = static_cast<uint32_t>(std::stoul(word.substr(0, 10)));

  if (!area::cfg_ok(cfg::kCfgGetG, &block)) return 6;
  if (int32_t s = skel::region_environment_setup(record); s != 0) return skel::exit_code(s);
  if (!area::cfg_ok(cfg::kCfgGetR, &block)) return 7;
  if (int32_t s = skel::region_directory_setup(record); s != 0) return skel::exit_code(s);

  static GlobalRequestAnchor anchor;
  static uint32_t rc_area = 0;
  std::string error;
  if (area::attach(record->shm_key, &anchor, &rc_area, os, &error) != 0) return refuse(3);
  RegionArea* a = anchor.area;

  area::ExitGuard guard;
  area::relay_lock(a, &guard);

  uint8_t ab[8];
  store_le32(ab, pid);
  std::memcpy(ab + 4, word.data(), 4);
  area::trace(kTraceRelay, 0x01, 0x73, ab);
  uint8_t tail[8];
  std::memcpy(tail, word.data() + 4, 7);
  tail[7] = ' ';
  area::trace(kTraceRelay, 0x02, 0x71, tail);

  ElementHeader* e = region_get(a, 52, kTypeScheduleReady);
  if (e == nullptr) {
    area::trace(kTraceRelay, 0x04, 0x79, tail);
    area::unlock();
    refuse(4);
    guard.disarm();
    return 4;
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(e);
  std::memset(bytes + 8, 0, 52 - 8);
  std::memcpy(bytes + 8, transaction, 4);
  store_le32(bytes + 0x1c, pid);
  bytes[0x2c] = 0x20;
  e->link.set_raw(a->schedule_chain.raw());
  a->schedule_chain.set(e);
  if (Pcb* g = a->region_global.get()) area::post(g);
  area::trace(kTraceRelay, 0x03, 0x74, tail);
  area::unlock();

  m.set(2, {area::trimmed(record->region_name, 8), std::string(1, letter), word.substr(0, 10)});
  m.show_and_log();
  return skel::exit_code(guard.disarm());
}
