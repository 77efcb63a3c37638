// Test helper started by the process tests. The first argument says what to do:
//   exit N              exit with code N
//   sleep MS            sleep MS milliseconds, then exit 0
//   segv                die of SIGSEGV
//   words OUT ...       write each further argument on a line of its own to OUT
//   fds OUT             write the numbers of the open descriptors to OUT
//   state OUT           write the blocked and ignored signal masks and $QRV_PROBE_VAR to OUT
//   group OUT           fork a grandchild that sleeps; write its pid to OUT; sleep
//   launcher OUT PROBE  start PROBE "session OUT PID" in a new session, then exit 0
//   session OUT PID     once its starter PID has ended, report session, standard input and
//                       survival to OUT
// Reports are written to OUT.tmp and renamed, so a reader never sees half a file.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "platform/process/process.h"

namespace {

void report(const char* out, const std::string& text) {
  std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) _exit(90);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  if (std::rename(tmp.c_str(), out) != 0) _exit(91);
}

std::string open_descriptors() {
  std::string list;
  DIR* d = opendir("/proc/self/fd");
  if (!d) _exit(92);
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    list += e->d_name;
    list += '\n';
  }
  closedir(d);
  return list;
}

bool stdin_is_null_device() {
  struct stat in {}, null {};
  if (fstat(0, &in) != 0 || stat("/dev/null", &null) != 0) return false;
  return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc == 3) {
    qrv::default_clock().sleep_ms(static_cast<uint32_t>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "segv") {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 98;
  }
  if (mode == "words" && argc >= 3) {
    std::string text;
    for (int i = 3; i < argc; ++i) text += std::string(argv[i]) + "\n";
    report(argv[2], text);
    return 0;
  }
  if (mode == "fds" && argc == 3) {
    report(argv[2], open_descriptors());
    return 0;
  }
  if (mode == "state" && argc == 3) {
    std::string text;
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 95;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) text += line;
    }
    std::fclose(f);
    const char* var = std::getenv("QRV_PROBE_VAR");
    text += std::string("QRV_PROBE_VAR=") + (var ? var : "(unset)") + "\n";
    report(argv[2], text);
    return 0;
  }
  if (mode == "group" && argc == 3) {
    pid_t grandchild = fork();
    if (grandchild < 0) return 97;
    if (grandchild == 0) {
      qrv::default_clock().sleep_ms(60000);
      _exit(0);
    }
    report(argv[2], std::to_string(grandchild));
    qrv::default_clock().sleep_ms(60000);
    return 0;
  }
  if (mode == "launcher" && argc == 4) {
    qrv::SessionRequest req;
    req.program = argv[3];
    req.arguments = std::string("session ") + argv[2] + " " + std::to_string(getpid());
    qrv::ProcessIdentity child;
    return qrv::default_processes().start_session(req, &child, nullptr) == qrv::kProcOk ? 0 : 96;
  }
  if (mode == "session" && argc == 4) {
    const pid_t starter = static_cast<pid_t>(std::atoi(argv[3]));
    const bool own_session = getsid(0) == getpid();
    const bool null_stdin = stdin_is_null_device();
    bool outlived = false;
    for (int i = 0; i < 2000 && !outlived; ++i) {
      outlived = getppid() != starter;
      if (!outlived) qrv::default_clock().sleep_ms(5);
    }
    report(argv[2], std::string(own_session ? "own-session\n" : "shared-session\n") +
                        (null_stdin ? "stdin-null\n" : "stdin-other\n") +
                        (outlived ? "outlived\n" : "starter-alive\n"));
    return 0;
  }
  return 99;
}
