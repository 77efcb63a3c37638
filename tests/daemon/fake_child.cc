// A stand-in for every program the console daemon starts. Installed under each child's name
// in a test tree's bin/. It records its arguments and ZJSIGNON in FAKE_DIR/<name>.<pid>.rec,
// then behaves as FAKE_DIR/<name>.mode says:
//   "exit N"  ends at once with exit code N
//   "wait"    waits for a signal (SIGTERM ends it, SIGUSR1 ends it with code 0)
//   "ignore"  as wait, but SIGTERM is ignored
// Defaults: qrvgdied and qrvgrtrm "exit 0", the others "wait". The fake qrvgglbl writes its
// pid to FAKE_DIR/qrvgglbl.<region>.pid; the fake qrvgrtrm ends that region-global process.
// Every fake ends by itself after two minutes, so none outlives a failed test for long.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_dir;

void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
  }
  rename(tmp.c_str(), path.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void on_usr1(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("FAKE_DIR");
  if (dir == nullptr) return 99;
  g_dir = dir;
  std::string name = argv[0];
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);

  std::string region;
  std::string rec;
  for (int i = 1; i < argc; ++i) {
    rec += std::string(argv[i]) + "\n";
    std::string a = argv[i];
    if (a.size() >= 2 && (a[0] == '/' || a[0] == '-') && (a[1] == 'r' || a[1] == 'R') && region.empty())
      region = a.substr(2);
  }
  const char* sign_on = getenv("ZJSIGNON");
  rec += sign_on ? "ZJSIGNON=" + std::string(sign_on) + "\n" : "ZJSIGNON unset\n";
  char cwd[4096];
  rec += "cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  write_file(g_dir + "/" + name + "." + std::to_string(getpid()) + ".rec", rec);

  if (name == "qrvgglbl") write_file(g_dir + "/qrvgglbl." + region + ".pid", std::to_string(getpid()));
  if (name == "qrvgrtrm") {
    std::string pid = read_file(g_dir + "/qrvgglbl." + region + ".pid");
    if (!pid.empty()) kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGTERM);
  }

  std::string mode = read_file(g_dir + "/" + name + ".mode");
  if (mode.empty()) mode = (name == "qrvgdied" || name == "qrvgrtrm") ? "exit 0" : "wait";
  if (mode.rfind("exit", 0) == 0) return std::atoi(mode.c_str() + 4);
  signal(SIGUSR1, on_usr1);
  if (mode.rfind("ignore", 0) == 0) signal(SIGTERM, SIG_IGN);
  alarm(120);
  for (;;) pause();
}
