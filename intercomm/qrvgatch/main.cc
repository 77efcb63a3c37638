// qrvgatch: the attach relay. The attach manager starts one for each inbound conversation
// of a transaction program that names a region transaction ("/t" the transaction, "/r" the
// region, LVAL and SNAME the local and partner LU aliases in the environment). It puts an
// attach element for the transaction on the region's work and ends; the conversation stays
// with the attach manager until the task that runs the transaction claims it.
//
// When the element cannot be handed over (a bad command line, the region not reached, no
// shared storage) it takes the conversation itself and ends it: transaction CRSR gets its
// 11-byte answer and a normal deallocation, every other one an abnormal deallocation. The
// exit code is then non-zero.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "global/process_state.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/bytes/bytes.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"
#include "region/area/area.h"
#include "region/area/exit_guard.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

constexpr uint8_t kTraceAttach = 0x07;
constexpr int kFallbackExit = 12;  // the conversation was answered here, not by the region

constexpr uint16_t kReceiveAllocate = 0x0016;
constexpr uint16_t kReceiveAndWait = 0x000B;
constexpr uint16_t kSendData = 0x000F;
constexpr uint16_t kDeallocate = 0x0005;
constexpr size_t kVcbSize = 180;
constexpr size_t kVcbPointer = 168;  // the layer's native data pointer
constexpr size_t kReceiveSize = 260;

const uint8_t kCrsrReply[11] = {0x00, 0x0B, 0x12, 0xF2, 0x07, 0x43, 0x66, 0x01, 0x00, 0x00, 0x00};

struct Vcb {
  alignas(8) uint8_t b[kVcbSize];
  void op(uint16_t code) {
    std::memset(b, 0, sizeof b);
    b[0] = static_cast<uint8_t>(code);
    b[1] = static_cast<uint8_t>(code >> 8);
  }
  bool ok() const { return b[4] == 0 && b[5] == 0; }
  void pointer(const void* p) { std::memcpy(b + kVcbPointer, &p, sizeof p); }
};

int32_t appc(Vcb* v) {
  int32_t rc = -1;
  if (!call_by_name("__APPC_C", &rc, static_cast<void*>(v->b)).ok()) {
    v->b[4] = 0xFF;  // no APPC entry: every verb failed
    v->b[5] = 0xFF;
  }
  return rc;
}

// The environment value `name`, its first 8 characters blank padded.
void env8(const char* name, uint8_t* out) {
  std::memset(out, ' ', 8);
  const char* v = std::getenv(name);
  if (v != nullptr) std::memcpy(out, v, strnlen(v, 8));
}

struct Relay {
  skel::Messages m{"CS"};
  cfg::CfgBlock block;
  cfg::CfgRecord* record = nullptr;
  char tid[4] = {' ', ' ', ' ', ' '};

  void message(const char* number, const std::string& partner) {
    (void)area::cfg_ok(cfg::kCfgGetG, &block);
    std::string region = record != nullptr ? area::trimmed(record->region_name, 8) : "";
    m.set(number, {region, partner, area::trimmed(tid, 4)});
    m.show_and_log();
  }

  // Takes the conversation and ends it.
  void fallback() {
    m.load();
    m.open();
    Vcb v;
    v.op(kReceiveAllocate);
    std::memset(v.b + 10, 0x40, 64);
    latin1_to_ebcdic(tid, v.b + 10, 4);
    appc(&v);
    if (!v.ok()) {
      message("3002", "");
      return;
    }
    uint8_t tp[8], conversation[4];
    char partner[8];
    std::memcpy(tp, v.b + 74, 8);
    std::memcpy(conversation, v.b + 82, 4);
    std::memcpy(partner, v.b + 106, 8);
    message("3001", area::trimmed(partner, 8));
    const bool crsr = std::memcmp(tid, "CRSR", 4) == 0;
    auto ids = [&](uint16_t code) {
      v.op(code);
      std::memcpy(v.b + 10, tp, 8);
      std::memcpy(v.b + 18, conversation, 4);
    };
    auto* buffer = static_cast<uint8_t*>(std::malloc(kReceiveSize));
    if (buffer != nullptr) {
      for (;;) {
        ids(kReceiveAndWait);
        v.b[24] = 1;
        v.b[25] = 1;
        store_le16(v.b + 28, kReceiveSize);
        v.pointer(buffer);
        appc(&v);
        if (!v.ok()) {
          std::free(buffer);
          return;  // the conversation is gone: nothing to deallocate
        }
        if (v.b[22] == 1) break;  // the partner passed send permission
      }
      if (crsr) {
        std::memcpy(buffer, kCrsrReply, sizeof kCrsrReply);
        ids(kSendData);
        store_le16(v.b + 24, sizeof kCrsrReply);
        v.pointer(buffer);
        appc(&v);
      }
    }
    ids(kDeallocate);
    v.b[23] = crsr ? 0 : 2;
    appc(&v);
    std::free(buffer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  (void)skel::startup_setup();
  Relay r;
  OsCalls os;
  if (!bind_os_calls_by_name(&os).ok()) os = platform_os_calls();
  r.record = area::load_configuration(&r.block);

  bool stop = r.record == nullptr, have_tid = false;
  skel::CommandReader reader({"ZJ LU6.2 Attach Relay.", " Optional parameter:",
                              "      /r{region-name}      ZJ region name",
                              " Required parameter:",
                              "      /t{trans-id}         Transaction identifier"});
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    if (r.record != nullptr && area::region_switch(w, r.record)) return true;
    char value[4];
    if (skel::value_switch(w, 'T', value, 4)) {
      for (int i = 0; i < 4; ++i) r.tid[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(value[i])));
      have_tid = true;
      return true;
    }
    return false;
  });
  if (!ok || !have_tid) {
    if (ok) skel::parameter_error(skel::Word{"/t", "/T"});  // no transaction: nothing to run
    stop = true;
  }
  if (stop) {
    r.fallback();
    return kFallbackExit;
  }

  (void)skel::region_environment_setup(r.record);
  (void)area::cfg_ok(cfg::kCfgGetR, &r.block);
  static GlobalRequestAnchor anchor;
  static uint32_t rc_area = 0;
  std::string error;
  if (area::attach(r.record->shm_key, &anchor, &rc_area, os, &error) != 0) {
    r.fallback();
    return kFallbackExit;
  }
  RegionArea* a = anchor.area;

  area::ExitGuard guard;
  area::relay_lock(a, &guard);

  ElementHeader* e = region_get(a, 52, kTypeScheduleReady);
  if (e == nullptr) {
    area::unlock();
    r.fallback();
    guard.disarm();
    return kFallbackExit;
  }
  uint8_t* b = reinterpret_cast<uint8_t*>(e);
  std::memset(b + 8, 0, 52 - 8);
  e->link.clear();
  std::memcpy(b + 0x08, r.tid, 4);
  env8("LVAL", b + 0x0c);
  env8("SNAME", b + 0x1c);
  b[0x2c] = kScheduleAttach;
  if (a->intercomm_trace == 1) {
    area::trace(kTraceAttach, 0xFE, 0x01, b + 0x0c);
    area::trace(kTraceAttach, 0xFF, 0x01, b + 0x1c);
  }
  schedule_on_task(a, e);
  area::unlock();
  return skel::exit_code(guard.disarm());
}
