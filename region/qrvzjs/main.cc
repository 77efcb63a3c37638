// qrvzjs: brings the installation up. Makes sure the global configuration exists and, when
// no console daemon answers, starts bin/qrvmd in a session of its own and waits until the
// new daemon answers (at most five one-second attempts); when it does not, says so with the
// end of the daemon's output (bin/qrvmd's reason). Takes no switches.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/process/process.h"
#include "region/area/daemon_client.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

constexpr int kAttempts = 5;

int32_t get_global(cfg::CfgBlock* block) {
  int32_t rc = -1;
  if (!call_by_name(cfg::kQrv0Cfg, &rc, block).ok() || block->record == nullptr) return -1;
  if (!call_by_name(cfg::kCfgGetG, &rc, block).ok()) return -1;
  return block->status != 0 || block->detail != 0 ? (block->status != 0 ? block->status : 1) : 0;
}

// The last `count` lines of a file ("" when it cannot be read).
std::string last_lines(const std::string& path, size_t count) {
  std::ifstream in(path);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

int main() {
  if (int32_t s = skel::startup_setup(); s != 0) return skel::exit_code(s);
  skel::Messages m("CD");
  m.load();
  m.open();
  m.set_letters("CD");
  uint8_t buffer[64];
  std::memset(buffer, ' ', sizeof buffer);

  cfg::CfgBlock block;
  if (get_global(&block) == 0 && area::daemon_call(11, 0, buffer) == 0) {
    m.set(159, {});
    m.show();
    return 0;
  }
  int32_t rc = -1;
  if (!call_by_name(cfg::kCfgCreateG, &rc, &block).ok() || block.status != 0 || block.detail != 0) {
    m.set_letters("SI");
    m.set(1800, {});
    m.show_and_log();
    skel::config_status_report(m, block.status, block.detail, "SI", 1802);
    return 1;
  }

  std::string log_dir = block.record != nullptr ? cfg::get_text(block.record->log_dir, 256) : "";
  if (log_dir.empty()) log_dir = skel::setup_zjdir();
  SessionRequest req;
  req.program = skel::setup_zjdir() + "/bin/qrvmd";
  req.log_path = log_dir + "/qrvmd.out";
  ProcessIdentity child;
  int32_t started = default_processes().start_session(req, &child, nullptr);
  if (started != kProcOk) {
    m.set(160, {skel::Messages::four_digits(started)});
    m.show();
    return skel::exit_code(started);
  }

  int32_t last = 1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ::usleep(1000 * 1000);
    // Fresh modules read the configuration the new daemon has written.
    (void)loader().cancel("qrv0cfg");
    (void)loader().cancel("qrv0cfgp");
    (void)loader().cancel("qrv0crtp");
    cfg::CfgBlock fresh;
    last = get_global(&fresh);
    if (last != 0) continue;
    last = area::daemon_call(11, 0, buffer);
    if (last == 0) {
      m.set(161, {});
      m.show();
      return 0;
    }
  }
  // The daemon did not come up: say so, and why, from the end of its own output.
  m.set(160, {skel::Messages::four_digits(last)});
  m.show();
  const std::string output = last_lines(req.log_path, 8);
  if (!output.empty()) std::fprintf(stderr, "qrvzjs: %s ends:\n%s", req.log_path.c_str(), output.c_str());
  return skel::exit_code(last);
}
