// A stand-in task program for the region tests, installed as qrvevosk. It attaches to its
// region, connects as a task process (the first one sets the region running), then asks for
// work in a loop and logs each answer to standin.log in the region files directory: the
// response, the element kind and the transaction id. A stop element, or response 12 or 13,
// ends it (0); a shutdown transaction (kind 1) ends the region: state 6 under the lock, the
// region-global process posted, then it ends (0). Any other response: exit 1.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "global/greq/greq.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/greq/handover.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "platform/loader/loader.h"
#include "region/area/area.h"
#include "region/skeleton/setup.h"
#include "global/records/terminal_block.h"

using namespace qrv;

namespace {

void log_line(const std::string& text) {
  if (FILE* f = std::fopen("standin.log", "a")) {
    std::fprintf(f, "%u %s\n", static_cast<unsigned>(::getpid()), text.c_str());
    std::fclose(f);
  }
}

// KJ_GREQ of qrvgreq when it serves requests, else the same routines linked in.
KjGreqFn g_greq = nullptr;

uint8_t call(GlobalRequestBlock* rb, uint8_t request) {
  rb->request = request;
  rb->subcode = 0;
  if (g_greq != nullptr) g_greq(rb); else greq_service(rb);
  return rb->response;
}

}  // namespace

int main() {
  if (skel::startup_setup() != 0) return 2;
  cfg::CfgBlock block;
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &block);
  if (block.record == nullptr || !area::cfg_ok(cfg::kCfgGetG, &block)) return 2;
  if (skel::region_environment_setup(block.record) != 0) return 2;
  if (!area::cfg_ok(cfg::kCfgGetR, &block)) return 2;
  if (skel::region_directory_setup(block.record) != 0) return 2;

  static GlobalRequestAnchor anchor;
  static uint32_t rc_area = 0;
  static GlobalRequestBlock rb;
  static TerminalBlock tb;
  rb.terminal = &tb;
  // QRVGREQ with the region's key; its KJ_GREQ is used once it answers a connect.
  static GlobalRequestAnchor service;
  service.key = block.record->shm_key;
  service.rc_area = &rc_area;
  int32_t attached = -1;
  uint8_t r = 0xFF;
  if (call_by_name("QRVGREQ", &attached, &service).ok() && attached == 0 && service.kj_greq != nullptr) {
    rb.request = 1;
    rb.subcode = 0;
    service.kj_greq(&rb);
    if (rb.response != 2) {
      g_greq = service.kj_greq;
      r = rb.response;
    }
  }
  std::string error;
  if (area::attach(block.record->shm_key, &anchor, &rc_area, platform_os_calls(), &error) != 0) {
    log_line("attach failed: " + error);
    return 3;
  }
  RegionArea* a = anchor.area;
  if (g_greq == nullptr) {
    rb = GlobalRequestBlock{};
    rb.terminal = &tb;
    r = call(&rb, 1);
  }
  log_line("connect " + std::to_string(r));
  if (r == 11) {
    area::lock();
    area::change_state(a, kStateRunning);
    area::unlock();
  } else if (r != 0) {
    return 1;
  }
  for (;;) {
    r = call(&rb, 3);
    uint8_t kind = 0;
    std::string tran = "    ";
    if (r == 10 && tb.pending_element != nullptr) {
      const auto* image = static_cast<const uint8_t*>(tb.pending_element);
      kind = image[0x2c];
      tran.assign(reinterpret_cast<const char*>(image) + 8, 4);
      greq::free_terminal_chain(&rb);
    }
    char line[64];
    std::snprintf(line, sizeof line, "response %u kind %02X tran %s", r, kind, tran.c_str());
    log_line(line);
    if (r == 12 || r == 13 || (r == 10 && kind == 0xFF)) {
      call(&rb, 2);
      return 0;
    }
    if (r == 10 && kind == 1) {
      area::lock();
      area::change_state(a, kStateEnded);
      area::unlock();
      call(&rb, 2);
      return 0;
    }
    if (r != 10 && r != 0) return 1;
  }
}
