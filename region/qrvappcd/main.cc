// qrvappcd: the attach manager of an installation. Started by the console daemon when
// ZJDIR/files/sys/appc.cfg exists and ended by it (SIGTERM) at its stop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/appc/appc.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"
#include "region/area/program_helpers.h"
#include "region/qrvappcd/attach_manager.h"
#include "region/qrvappcd/user_check.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

// A signal handler gets no context of its own, so the manager to stop is found here. Null except
// around run().
appcd::Manager* running = nullptr;

void on_stop(int) {
  if (running != nullptr) running->stop();
}

// qrvgatch /t<tid> /r<region>, LVAL and SNAME in its environment.
void start_relay(const std::string& tid, const std::string& region, const std::string& local,
                 const std::string& partner) {
  std::string path;
  if (!program_path("qrvgatch.exe", &path).ok()) return;
  SpawnRequest req;
  req.program = path;
  req.argv0 = "qrvgatch.exe";
  req.arguments = "/t" + tid + " /r" + region;
  req.result = ChildResult::kDiscard;
  ::setenv("LVAL", local.c_str(), 1);
  ::setenv("SNAME", partner.c_str(), 1);
  // The two variables stand in this process's own environment just for the spawn and are removed
  // whether or not it succeeded, so they do not linger into later work.
  ProcessIdentity child;
  int32_t rc = default_processes().spawn(req, &child, nullptr);
  ::unsetenv("LVAL");
  ::unsetenv("SNAME");
  if (rc != kProcOk) std::fprintf(stderr, "qrvappcd: qrvgatch not started (%d)\n", rc);
}

}  // namespace

int main(int argc, char** argv) {
  skel::CommandReader reader({"ZJ APPC attach manager.",
                              " No parameters: the installation's files/sys/appc.cfg and",
                              " appc.key say what it listens on and whom it accepts."});
  if (!reader.read(skel::command_text(argc, argv), [](const skel::Word&) { return false; }))
    return 8;
  if (skel::startup_setup() != 0) return 10;
  // Must outlive the manager, whose user check holds a reference to it; being declared first, it
  // is destroyed last.
  cfg::CfgBlock block;
  if (area::load_configuration(&block) == nullptr || !area::cfg_ok(cfg::kCfgGetG, &block)) {
    std::fprintf(stderr, "qrvappcd: no configuration\n");
    return 6;
  }
  appc::Config cfg;
  std::map<std::string, std::string> keys;
  std::string why;
  if (!appc::load_config(&cfg, &why) || !appc::load_keys(&keys, &why)) {
    std::fprintf(stderr, "qrvappcd: %s\n", why.c_str());
    return 1;
  }
  // Ends with 0, unlike the failures around it: a configuration without a listening port is valid
  // and leaves nothing to do.
  if (cfg.listen.port == 0) {
    std::fprintf(stderr, "qrvappcd: appc.cfg has no LISTEN: no conversations to accept\n");
    return 0;
  }
  appcd::Manager manager(
      cfg, keys,
      [&block](const std::string& region, const appc::Attach& a) {
        return appcd::check_user(&block, region, a);
      },
      start_relay);
  if (!manager.open(&why)) {
    std::fprintf(stderr, "qrvappcd: %s\n", why.c_str());
    return 2;
  }
  // Set before the handlers are installed, and after open() has made the pipe that stop() writes
  // to. A signal arriving before run() is not lost, since its byte waits in the pipe.
  running = &manager;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a partner that has gone then fails with an error instead of ending the process and
  // the other conversations with it.
  signal(SIGPIPE, SIG_IGN);
  int rc = manager.run();
  running = nullptr;
  return rc;
}
