// qrvtqkn: the QKN gateway. Binds one QKN protocol module (/p, QKNTCP by default), opens the
// region's server "ZJ-<region>" on it, attaches to the region as a terminal side, registers
// its process control block in the region shared area's slot of the protocol and serves
// until the region stops: then CS1108, the server closed, the slot cleared.
//
// Exit codes: 0 after /h and after serving; 7 when the configuration cannot be read; any
// other failure the code of its status.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>

#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/records/terminal_block.h"
#include "outside/qkn/qkn.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

constexpr int32_t kStatusParameters = 997;
constexpr int32_t kStatusSignature = 999;
constexpr int32_t kStatusNoBlock = 9091;
constexpr int32_t kStatusConnect = 9092;

const char* const kProtocols[4] = {"QKNTCP  ", "QKNNETB ", "QKNIPX  ", "QKNNAMP "};
// The region shared area's gateway slot of each protocol: TCP, NetBIOS, named pipes, IPX.
int slot_of(const char* protocol) {
  if (std::memcmp(protocol, "QKNTCP  ", 8) == 0) return 0;
  if (std::memcmp(protocol, "QKNNETB ", 8) == 0) return 1;
  if (std::memcmp(protocol, "QKNNAMP ", 8) == 0) return 2;
  if (std::memcmp(protocol, "QKNIPX  ", 8) == 0) return 3;
  return -1;
}

// The main client block: the request block, then the terminal block of the gateway itself.
struct ClientBlock {
  GlobalRequestBlock rb{};
  TerminalBlock tb{};
};

struct Gateway {
  skel::Messages m{"CS"};
  char protocol[8];
  char machine[128];
  GlobalRequestAnchor anchor{};
  uint32_t rc_area = 0;
  RegionArea* area = nullptr;
  qkn::QknBlock block{};
  qkn::QknApi api{};
  uint32_t server = 0;
  char server_name[12] = {};
  char trace_area[20] = {};
  ClientBlock* main = nullptr;
  Pcb* pcb = nullptr;
  uint8_t qkn_trace = 0;

  std::string name() const { return area::trimmed(protocol, 8); }

  void say(int number, std::initializer_list<std::string> inserts) {
    m.set(number, inserts);
    m.show_and_log();
  }

  // The result convention: 4 a warning, 9 with the module's text, -1 pending.
  int32_t judge(int32_t raw) {
    int32_t r = static_cast<int16_t>(raw & 0xFFFF);
    if (r == 0 || r == qkn::kPending) return r;
    if (r == qkn::kErrorText && api.error_text != nullptr) {
      char text[128];
      uint32_t length = 0;
      api.error_text(text, sizeof text, &length);
      text[length < sizeof text ? length : sizeof text - 1] = '\0';
      say(1101, {std::string(text).substr(0, 32)});
    }
    say(1100, {(r < 0 ? "-" : "") + skel::Messages::four_digits(r < 0 ? -r : r).substr(r < 0 ? 1 : 0)});
    return r == qkn::kWarning ? 0 : r;
  }

  // Binds the module and opens the server; the status.
  int32_t bind(const cfg::CfgRecord* record) {
    std::string base = name();
    std::memcpy(trace_area, (base + ".trc").c_str(), std::min<size_t>(base.size() + 4, 12));
    std::memcpy(trace_area + 13, "/A /D ", 6);
    int32_t rc = 0;
    if (!call_by_name(base.c_str(), &rc, &block).ok()) say(1114, {base});
    if (!qkn::has_signature(block)) {
      say(1115, {base, std::string(reinterpret_cast<const char*>(&block), 20)});
      return kStatusSignature;
    }
    api = qkn::api_of(block);
    int32_t status = judge(rc);
    say(1116, {base, std::string(reinterpret_cast<const char*>(&block), 20)});
    if (status != 0) return status;
    std::string region = area::trimmed(record->region_name, 8);
    if (region.empty()) region = "ZJVOSK";
    std::snprintf(server_name, sizeof server_name, "ZJ-%s", region.c_str());
    return judge(api.open_server(server_name, &server, 0));
  }

  // Connects the main block as the gateway's terminal side and registers it.
  int32_t connect() {
    main = new (std::nothrow) ClientBlock();
    if (main == nullptr) {
      say(1103, {});
      return kStatusNoBlock;
    }
    main->rb.terminal = &main->tb;
    main->rb.request = 0;
    main->rb.subcode = 0;
    anchor.kj_greq(&main->rb);
    if (main->rb.response != 0 || main->rb.pcb == nullptr) return kStatusConnect;
    main->rb.zero = 0;
    pcb = main->rb.pcb;
    std::memcpy(reinterpret_cast<uint8_t*>(pcb) + 0x24, protocol, 8);
    if (int s = slot_of(protocol); s >= 0) area->gateway_pcb[s].set(pcb);
    return 0;
  }

  // Until the region stops: follows the QKN trace switch and waits for the network.
  void serve() {
    while (area->region_state != kStateQuiescing2 && area->region_state != kStateEnded) {
      if (area->qkn_trace != qkn_trace) {
        qkn_trace = area->qkn_trace;
        judge(api.trace(qkn_trace == 1 ? 1 : 0, trace_area, 0));
      }
      api.wait(1000);
    }
  }

  void end() {
    say(1108, {name()});
    judge(api.close_server(server));
    if (area->region_state != kStateEnded && main != nullptr) {
      main->rb.request = 2;
      anchor.kj_greq(&main->rb);
    }
    for (auto& slot : area->gateway_pcb)
      if (slot.get() == pcb) slot.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  static Gateway g;
  g.anchor.rc_area = &g.rc_area;
  if (int32_t s = skel::startup_setup(); s != 0) return skel::exit_code(s);
  g.m.load();
  cfg::CfgBlock cfgb;
  cfg::CfgRecord* record = area::load_configuration(&cfgb);
  if (record == nullptr) return 1;
  std::memcpy(g.protocol, "QKNTCP  ", 8);
  std::memset(g.machine, ' ', sizeof g.machine);
  skel::CommandReader reader({"ZJ QKN gateway.", " Optional parameters:",
                              "      /r{region-name}   ZJ region name",
                              "      /m{machine-name}  QKNTCP2 machine name",
                              "      /p{qkn-protocol}  QKN communication protocol"});
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    if (area::region_switch(w, record)) return true;
    if (skel::value_switch(w, 'M', g.machine, sizeof g.machine)) return true;
    char p[8];
    skel::Word upper = w;
    upper.typed = w.upper;
    if (skel::value_switch(upper, 'P', p, 8)) {
      for (const char* known : kProtocols)
        if (std::memcmp(p, known, 8) == 0) {
          std::memcpy(g.protocol, p, 8);
          return true;
        }
      return false;
    }
    return false;
  });
  if (!ok) {
    // After the usage text alone the gateway ends with 0, after a parameter error with 997.
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      bad = bad || !(a == "/h" || a == "/H" || a == "-h" || a == "-H");
    }
    return bad ? skel::exit_code(kStatusParameters) : 0;
  }
  int32_t rc = -1;
  (void)call_by_name(cfg::kCfgGetG, &rc, &cfgb);
  if (int32_t s = skel::region_environment_setup(record); s != 0) return skel::exit_code(s);
  (void)call_by_name(cfg::kCfgGetR, &rc, &cfgb);
  if (cfgb.status != 0 || cfgb.detail != 0) {
    g.say(1131, {});
    skel::config_status_report(g.m, cfgb.status, cfgb.detail, "CS", 1132);
    return 7;
  }
  if (int32_t s = skel::region_directory_setup(record); s != 0) return skel::exit_code(s);
  g.m.open();
  g.m.set_letters("CS");

  g.anchor.key = record->shm_key;
  int32_t attach = -1;
  LoadStatus st = call_by_name("QRVGREQ", &attach, &g.anchor);
  if (!st.ok() || attach != 0 || g.anchor.area == nullptr) {
    int32_t status = !st.ok() ? st.code : attach != 0 ? attach : 1;
    g.say(1106, {skel::Messages::four_digits(status)});
    return skel::exit_code(status);
  }
  if (!area::trimmed(g.machine, sizeof g.machine).empty()) {
    std::string machine(g.machine, sizeof g.machine);
    setenv("QKNTCP2", machine.c_str(), 1);
  }
  g.area = g.anchor.area;
  int32_t status = g.bind(record);
  if (status == 0) status = g.connect();
  if (status != 0) {
    g.say(1105, {skel::Messages::four_digits(status)});
    int32_t detach = 0;
    (void)call_by_name("QRVGREQT", &detach, &g.anchor);
    return skel::exit_code(status);
  }
  g.say(1104, {g.name()});
  g.serve();
  g.end();
  return 0;
}
