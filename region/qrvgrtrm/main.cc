// qrvgrtrm: shuts a region down, either by handing a shutdown transaction (/t) to the
// region's scheduling step or at once: region state 6, every process of the region ended,
// the region-global process last after a pause. Checks the user against the definitions
// when the region asks for it. Started by the daemon with /S it logs only; the daemon's
// sign-on then comes in ZJSIGNON. A region whose region-global process has ended (killed),
// which the ordinary attach refuses, is cleaned up: what is left of it is ended (forced
// after the pause) and its shared area removed.
#include <cstdlib>
#include <cstring>
#include <string>

#include "global/chain.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/schd/schedule.h"
#include "global/storage.h"
#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"
#include "platform/segment/segment.h"
#include "region/area/area.h"
#include "region/area/daemon_client.h"
#include "region/area/exit_guard.h"
#include "region/area/read_password.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"

using namespace qrv;

namespace {

constexpr int32_t kLockWaitMs = 5000;
constexpr uint32_t kPauseMs = 5000;

std::string padded8(const std::string& s) {
  std::string p = s.substr(0, 8);
  p.resize(8, ' ');
  return p;
}

struct Options {
  bool no_lock = false;
  bool transaction = false;
  std::string tran;
  std::string user, password;
  bool prompt = false;
  bool daemon = false;
};

class Shutdown {
 public:
  Shutdown(skel::Messages& m, const Options& o, RegionArea* a) : m_(m), o_(o), a_(a) {}

  void say(int number, std::initializer_list<std::string> inserts) {
    m_.set(number, inserts);
    if (o_.daemon) m_.log_only(); else m_.show_and_log();
  }

  // 0, or the reason: 1 no definitions, 2 key missing, 3 no such user or wrong password.
  int sign_on(uint8_t mask_out[8]) {
    rd::RdClient rd;
    if (rd.call(rd::kOpenRead) != rd::kDone) return 1;
    rd::RdKey key = rd::make_key("", rd::kUser, padded8(o_.user));
    std::memset(key.bytes, 0, 8);
    if (o_.user.empty() || rd.call(rd::kReadKey, key) != rd::kDone) return 3;
    const auto& user = rd::as<rd::UserRec>(rd.area());
    std::memcpy(mask_out, user.security_keys, 8);
    rd::CryptBlock b{};
    store_be16(b.function, 1);
    std::memcpy(b.user_id, padded8(o_.user).data(), 8);
    std::memcpy(b.password, padded8(o_.password).data(), 8);
    int32_t rc = -1;
    const bool called = call_by_name("qrvucryp", &rc, &b).ok() && load_be16(b.result) == 0;
    std::memset(b.password, 0, sizeof b.password);
    if (!called) return 3;
    uint8_t diff = 0;
    for (int i = 0; i < 8; ++i) diff |= static_cast<uint8_t>(b.stored[i] ^ user.password[i]);
    if (diff != 0) return 3;
    const unsigned k = a_->shutdown_security_key;
    if (k == 0) return 0;
    if (k > 64) return 2;
    return (mask_out[(k - 1) / 8] & (0x80u >> ((k - 1) % 8))) != 0 ? 0 : 2;
  }

  void prepare_lock() {
    if (o_.no_lock) return;
    guard_.arm(a_->global_lock);
    if (locked_) return;
    ProcessState& st = process_state();
    if (static_cast<uint16_t>(st.os.fs_sem_request(a_->global_lock, kLockWaitMs)) == 0) {
      ++st.lock_depth;
      locked_ = true;
    }
  }
  void release_lock() {
    if (!locked_) return;
    area::unlock();
    locked_ = false;
  }
  int32_t end_guard() { return o_.no_lock ? 0 : guard_.disarm(); }

  // The transaction path: 0, or the message number that refused it.
  int transaction_path(const uint8_t user_mask[8]) {
    say(6, {o_.tran});
    prepare_lock();
    std::string id = o_.tran.empty() ? "CQIT" : o_.tran.substr(0, 4);
    id.resize(4, ' ');
    TmpRequest req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.key, (id + "    ").data(), 8);
    req.function = kTmpTransactions;
    req.operation = 3;
    tmp_dispatch(a_, &req);
    int refused = 0;
    auto* tx = static_cast<TransactionEntry*>(req.entry);
    if (req.result != 0 || tx == nullptr) {
      refused = 10;
    } else if (a_->shutdown_security_mode == 1 && !all_zero(user_mask)) {
      bool shared = false;
      for (int i = 0; i < 8; ++i) shared = shared || (tx->default_keys[i] & user_mask[i]) != 0;
      if (!shared) refused = 8;
    }
    if (refused == 0 && tx->disabled != 0) refused = 9;
    if (refused == 0) {
      const uint32_t sequence = a_->task_counter.get();
      area::set_trace_task_number(sequence);
      a_->task_counter.set(sequence + 1);
      ElementHeader* e = region_get(a_, 52, kTypeScheduleReady);
      if (e == nullptr) {
        refused = 11;
      } else {
        uint8_t* b = reinterpret_cast<uint8_t*>(e);
        std::memset(b + 8, 0, 52 - 8);
        e->link.clear();
        std::memcpy(b + 8, id.data(), 4);
        b[0x2c] = 1;
        schedule_on_task(a_, e);
      }
    }
    if (refused != 0) say(refused, {id});
    release_lock();
    return refused;
  }

  // A region whose region-global process ended: the immediate path, then whatever still
  // runs of it is forced to end and the area removed (qrvgterm, as the region-global process
  // would at its end).
  void clean_up_path(GlobalRequestAnchor* anchor) {
    immediate_path();
    force_ = true;
    ProcessState& st = process_state();
    ++st.lock_depth;
    prepare_lock();
    end_all();
    release_lock();
    --st.lock_depth;
    int32_t rc = 0;
    if (!call_by_name("QRVGTERM", &rc, anchor).ok()) (void)segment_service().remove(anchor->key, nullptr);
  }

  // Ends the task chain's processes (up to the first block in state 1), the bound
  // processes and the terminals.
  void end_all() {
    for (Pcb* b = a_->task_chain.get(); b != nullptr && b->state != 1; b = chain_next<4>(b)) end(b);
    for (Pcb* b = a_->bound_chain.get(); b != nullptr; b = chain_next<4>(b)) end(b);
    for_each_terminal([&](Pcb* t) { end(t); });
  }

  void immediate_path() {
    a_->region_state = kStateEnded;
    // From here on trace entries are written as if the lock were held: a holder that does
    // not give it back must not stop the shutdown in the trace writer.
    ProcessState& st = process_state();
    ++st.lock_depth;
    prepare_lock();
    say(7, {area::trimmed(a_->region_name, 8)});
    area::change_state(a_, kStateEnded);
    end_all();
    if (locked_) {
      release_lock();
      process_state().os.sleep(kPauseMs);
      prepare_lock();
    }
    if (Pcb* g = a_->region_global.get()) end(g);
    release_lock();
    --st.lock_depth;
  }

 private:
  // The terminal sides: installed terminals (states 0 to 2) and blocks not yet installed.
  template <typename F>
  void for_each_terminal(F f) {
    TmpRequest req;
    std::memset(&req, 0, sizeof req);
    req.function = kTmpTerminals;
    req.operation = 4;
    for (;;) {
      tmp_dispatch(a_, &req);
      if (req.result != 0 || req.entry == nullptr) break;
      auto* t = static_cast<Pcb*>(req.entry);
      if (t->state <= 2) f(t);
      req.entry = nullptr;
      req.operation = 4;
    }
    if (TableDescriptor* d = a_->terminal_table.get()) {
      for (ElementHeader* e = d->header.link.get(); e != nullptr; e = e->link.get()) f(reinterpret_cast<Pcb*>(e));
    }
  }
  static bool all_zero(const uint8_t m[8]) {
    for (int i = 0; i < 8; ++i)
      if (m[i] != 0) return false;
    return true;
  }
  // Ends the block's process (never a pid of 0 or below, never another process that got
  // the same pid) and posts its semaphore.
  void end(Pcb* b) {
    const int32_t pid = static_cast<int32_t>(b->pid.get());
    if (pid > 0 && static_cast<uint32_t>(pid) != process_state().pid) {
      KillRequest k;
      k.pid = static_cast<uint32_t>(pid);
      k.start_time = b->start_time.get();
      k.start_time_low32 = true;
      k.force = force_;
      (void)default_processes().kill(k);
    }
    area::post(&b->wait_sem, b->pid.get());
  }

  skel::Messages& m_;
  const Options& o_;
  RegionArea* a_;
  area::ExitGuard guard_;
  bool locked_ = false;
  bool force_ = false;  // end by SIGKILL: what a dead region left did not end when asked
};

// The clean-up attach: maps the area of `key` only when it is a region area of this layout
// whose region-global process no longer runs (the attach every other program uses refuses
// such a region). True with the anchor filled and this process's service state begun.
bool attach_dead_region(uint32_t key, GlobalRequestAnchor* anchor, const OsCalls& os) {
  if (key == 0) return false;
  Segment seg;
  if (segment_service().attach(key, &seg, nullptr) != kSegOk) return false;
  auto* a = static_cast<RegionArea*>(seg.base);
  bool dead = seg.version == kAreaLayoutVersion && seg.size >= sizeof(RegionArea) &&
              std::memcmp(a->magic, kAreaMagic, sizeof kAreaMagic) == 0 &&
              a->layout_version.get() == kAreaLayoutVersion;
  if (dead) {
    const uint32_t base = area_address(a);
    const uint32_t global = a->region_global.raw();
    const bool inside = global >= base && global - base <= seg.size - sizeof(Pcb);
    dead = !inside || !pcb_owner_runs(from_area_address<Pcb>(global));
  }
  if (!dead) {
    segment_service().detach(key);
    return false;
  }
  std::memset(static_cast<void*>(anchor), 0, sizeof *anchor);
  anchor->type = kAnchorType;
  anchor->length.set(kAnchorLength);
  anchor->key = key;
  anchor->area = a;
  anchor->handle1 = key;
  anchor->handle2 = seg.size;
  begin_process_state(a, anchor, os);
  return true;
}

// The daemon's sign-on text: "/P..." and "/U..." words.
void take_sign_on(Options* o) {
  const char* env = std::getenv("ZJSIGNON");
  if (env == nullptr) return;
  std::string text = env;
  ::unsetenv("ZJSIGNON");
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && text[p] == ' ') ++p;
    size_t e = text.find(' ', p);
    if (e == std::string::npos) e = text.size();
    std::string w = text.substr(p, e - p);
    p = e;
    if (w.size() < 2 || (w[0] != '/' && w[0] != '-')) continue;
    if (w[1] == 'P' || w[1] == 'p') o->password = w.substr(2, 8);
    if (w[1] == 'U' || w[1] == 'u') o->user = w.substr(2, 8);
  }
  text.assign(text.size(), '\0');
}

}  // namespace

int main(int argc, char** argv) {
  (void)skel::startup_setup();
  OsCalls os;
  if (!bind_os_calls_by_name(&os).ok()) os = platform_os_calls();
  skel::Messages m("ST");
  m.load();
  m.open();
  m.set_letters("ST");
  cfg::CfgBlock block;
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &block);
  cfg::CfgRecord* record = block.record;
  if (record == nullptr) return 1;

  Options o;
  take_sign_on(&o);
  skel::CommandReader reader({"ZJ Region Shutdown.", " Optional parameters:",
                              "      /r{region-name}   ZJ region name",
                              "      /d                Dont lock shared memory",
                              "      /t{transid}       Shutdown transaction",
                              "      /u{userid}        Userid for VOSK signon",
                              "      /p{password}      Password for VOSK signon"});
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    if (skel::whole_switch(w, "D")) return o.no_lock = true, true;
    if (skel::whole_switch(w, "S")) return o.daemon = true, true;
    if (w.typed[0] != '/' && w.typed[0] != '-') return false;
    const std::string value = w.typed.substr(2);
    switch (w.upper[1]) {
      case 'R':
        (void)skel::value_switch(w, 'R', record->region_name, 8);
        return true;
      case 'T': o.transaction = true; o.tran = value.substr(0, 4); return true;
      case 'U': o.user = value.substr(0, 8); return true;
      case 'P': o.password = value.substr(0, 8); o.prompt = value.empty(); return true;
      default: return false;
    }
  });
  if (!ok) return 8;
  if (o.prompt) o.password = area::read_password("Password: ").substr(0, 8);

  if (!area::cfg_ok(cfg::kCfgGetG, &block)) return 6;
  // A region that is not there (no directory of its own) is said, not only given as a code.
  auto setup_failed = [&](int32_t s) {
    skel::set_setup_failure(m, s, area::trimmed(record->region_name, 8));
    if (o.daemon) m.log_only(); else m.show_and_log();
    return skel::exit_code(s);
  };
  if (int32_t s = skel::region_environment_setup(record); s != 0) return setup_failed(s);
  (void)area::cfg_ok(cfg::kCfgGetR, &block);
  if (int32_t s = skel::region_directory_setup(record); s != 0) return setup_failed(s);

  static GlobalRequestAnchor anchor;
  static uint32_t rc_area = 0;
  std::string error;
  const bool dead_region = area::attach(record->shm_key, &anchor, &rc_area, os, &error) != 0;
  if (dead_region && !attach_dead_region(record->shm_key, &anchor, os)) {
    m.set(2, {area::trimmed(record->region_name, 8)});
    if (o.daemon) m.log_only(); else m.show_and_log();
    return 255;
  }
  RegionArea* a = anchor.area;
  Shutdown sd(m, o, a);
  uint8_t mask[8] = {};
  if (a->shutdown_security_mode == 2) {
    sd.say(3, {});
    return 1;
  }
  if (a->shutdown_security_mode == 1) {
    const int reason = sd.sign_on(mask);
    if (reason != 0) {
      sd.say(4, {area::trimmed(a->region_name, 8), "0" + std::to_string(reason)});
      return 1;
    }
  }
  o.password.assign(o.password.size(), '\0');
  sd.say(5, {area::trimmed(a->region_name, 8)});
  uint8_t buffer[64] = {};
  (void)area::daemon_call(13, 0, buffer);
  int code = 0;
  if (dead_region) {
    // No transaction can run in a region without its region-global process.
    sd.say(12, {area::trimmed(a->region_name, 8)});
    sd.clean_up_path(&anchor);
  } else if (o.transaction) {
    if (sd.transaction_path(mask) != 0) {
      // Nothing was handed over: the region stays up.
      (void)area::daemon_call(2, 0, buffer);
      code = 1;
    }
  } else {
    sd.immediate_path();
  }
  const int32_t removed = sd.end_guard();
  return code != 0 ? code : skel::exit_code(removed);
}
