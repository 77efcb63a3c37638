/*
 * Builds a throwaway installation on disk and points this process's environment at it, so that
 * programs started from a test inherit it. The constructor makes the tree and sets the variables,
 * create_config has the configuration files made, and the definition loaders and set_region_value
 * then work on the region directory. Later calls find region.cfg through region_dir() and read it
 * afresh, so values written by other processes are seen. end_processes must come before
 * destruction, because it takes the shared area's key from that file. The free functions serve the
 * tests as well as this class.
 */
#include "tests/region/installation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"

namespace qrv::testing_region {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives "", the same as an empty one; the callers here
// rely on that for processes that have gone and configurations not yet written.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one character after each hit, so overlapping occurrences count: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline catches a condition that became true during the final sleep,
  // and gives a zero limit its single try.
  return done();
}

namespace {

// Splits at the first " = ", so a value may itself contain that text. The first line with the tag
// wins.
std::string config_value(const std::string& path, const std::string& tag) {
  std::istringstream in(file_text(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find(" = ");
    if (eq != std::string::npos && line.substr(0, eq) == tag) return line.substr(eq + 3);
  }
  return "";
}

}  // namespace

Installation::Installation(const std::string& region) : region_(region) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qrvregion.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // Without its own directory the installation would be built at the root and its clean-up
  // would match every process: refuse to go on.
  if (::mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error("cannot make an installation directory from " + tmpl);
  zj_ = buf.data();
  fs::create_directories(zj_ + "/files/sys");
  fs::create_directories(zj_ + "/bin");
  fs::create_directories(region_dir() + "/files/reg");
  fs::create_directories(region_dir() + "/files/sys");
  // Comes last because ZJDIR is taken from zj_, which is known only now.
  use_environment();
}

// Unsetting the other variables keeps values inherited from the caller from redirecting the
// programs. ZJTRANP is not touched here, so whoever sets it has to clear it.
void Installation::use_environment() const {
  ::setenv("ZJDIR", zj_.c_str(), 1);
  ::setenv("ZJLIBP", (std::string(QRV_BUILD_DIR) + "/lib").c_str(), 1);
  ::setenv("ZJREGN", region_.c_str(), 1);
  ::unsetenv("ZJMODP");
  ::unsetenv("ZJMSGF");
  ::unsetenv("ZJSIGNON");
  ::unsetenv("ZJRDTP");
  ::unsetenv("ZJSYSFP");
  ::unsetenv("ZJRDIR");
  ::unsetenv("ZJRFDIR");
}

// The error_code form keeps a failed removal from throwing out of the destructor. The environment
// still names the removed directory afterwards, unless a SavedEnvironment puts it back.
Installation::~Installation() {
  std::error_code ec;
  if (!zj_.empty()) fs::remove_all(zj_, ec);
}

bool Installation::create_config() {
  cfg::CfgBlock block;
  int32_t rc = -1;
  if (!call_by_name(cfg::kQrv0Cfg, &rc, &block).ok() || block.record == nullptr) return false;
  // The name field is 8 bytes padded with blanks, without a terminating zero: "R1" is stored with
  // six blanks after it. A region name must therefore not exceed 8 characters.
  std::memset(block.record->region_name, ' ', 8);
  std::memcpy(block.record->region_name, region_.data(), region_.size());
  if (!call_by_name(cfg::kCfgCreateG, &rc, &block).ok() || block.status != 0) return false;
  if (!call_by_name(cfg::kCfgCreateR, &rc, &block).ok() || block.status != 0) return false;
  return true;
}

bool Installation::load_system_definitions(std::string* output) {
  const std::string out = zj_ + "/qrvdefs.sys.out";
  // The assignment in front of the command sets ZJRDTP for qrvdefs alone, leaving it unset in this
  // process. The single quotes allow blanks in the paths, but a path must not contain a single
  // quote itself.
  std::string cmd = "ZJRDTP='" + region_files() + "' '" + std::string(QRV_BUILD_DIR) + "/bin/qrvdefs' '/D" +
                    std::string(QRV_SOURCE_DIR) + "/samples/system/definitions.txt' >'" + out + "' 2>&1";
  int status = std::system(cmd.c_str());
  // Filled before the status is judged, so the caller has the messages of a failed load too.
  if (output != nullptr) *output = file_text(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Installation::load_definitions(const std::string& text, std::string* output) {
  const std::string def = zj_ + "/region.def";
  // The temporary stream closes at the end of this statement, so the text is completely written
  // before qrvdefs opens the file.
  std::ofstream(def) << text;
  const std::string out = zj_ + "/qrvdefs.out";
  std::string cmd = "ZJRDTP='" + region_files() + "' '" + std::string(QRV_BUILD_DIR) +
                    "/bin/qrvdefs' '/D" + def + "' >'" + out + "' 2>&1";
  int status = std::system(cmd.c_str());
  if (output != nullptr) *output = file_text(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the whole file before rewriting it, since opening it for output empties it. Tag "SIT"
// matches "SIT = S1" but not "SITX = S1"; without a match the line is appended.
void Installation::set_region_value(const std::string& tag, const std::string& value) {
  const std::string path = region_dir() + "/region.cfg";
  std::istringstream in(file_text(path));
  std::string line, out;
  bool done = false;
  while (std::getline(in, line)) {
    if (line.rfind(tag + " =", 0) == 0) {
      line = tag + " = " + value;
      done = true;
    }
    out += line + "\n";
  }
  if (!done) out += tag + " = " + value + "\n";
  std::ofstream(path) << out;
}

// Leaves the region name in the record alone, so create_config of this installation has to run
// first in this process.
bool Installation::put_key(uint32_t key) {
  cfg::CfgBlock block;
  int32_t rc = -1;
  if (!call_by_name(cfg::kQrv0Cfg, &rc, &block).ok() || block.record == nullptr) return false;
  block.record->shm_key = key;
  return call_by_name(cfg::kCfgPutR, &rc, &block).ok() && block.status == 0;
}

void Installation::end_processes() {
  if (zj_.empty()) return;
  // The closing slash limits the match to programs inside this bin/, so other installations'
  // processes are spared.
  const std::string own = zj_ + "/bin/";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process can end while /proc is being walked; the error code then makes the loop pass over
    // it.
    fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.string().rfind(own, 0) == 0) ::kill(std::stoi(name), SIGKILL);
  }
  const std::string key = region_value("SHMKEY");
  if (!key.empty() && key != "0") {
    char name[32];
    // The file holds the key in decimal while the area's name has it as eight hex digits: 255
    // gives /dev/shm/qrv.000000ff.
    std::snprintf(name, sizeof name, "/dev/shm/qrv.%08lx", std::stoul(key));
    std::error_code ec;
    fs::remove(name, ec);
  }
}

std::vector<int> Installation::running(const std::string& program) const {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec || exe.string() != zj_ + "/bin/" + program) continue;
    const std::string stat = file_text("/proc/" + pid + "/stat");
    // The program name stands in parentheses and may contain some itself, so the last one is
    // sought; the state letter is two characters further on. Zombies (Z) are left out, stopped
    // processes count as running.
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') out.push_back(std::stoi(pid));
  }
  return out;
}

SavedEnvironment::SavedEnvironment() {
  // These are the variables use_environment changes plus ZJTRANP; one added there belongs here
  // too, or it will not be restored.
  for (const char* name : {"ZJDIR", "ZJLIBP", "ZJREGN", "ZJMODP", "ZJMSGF", "ZJSIGNON", "ZJRDTP",
                           "ZJSYSFP", "ZJRDIR", "ZJRFDIR", "ZJTRANP"}) {
    const char* value = std::getenv(name);
    // The value is copied because a later setenv may invalidate getenv's pointer; nullopt keeps
    // unset apart from set but empty.
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
}

SavedEnvironment::~SavedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Returns the first match in the order of `pids`. A process that has gone yields an empty text and
// is skipped.
int first_stopped(const std::vector<int>& pids) {
  for (int pid : pids) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return pid;
  }
  return 0;
}

std::string Installation::region_value(const std::string& tag) const {
  return config_value(region_dir() + "/region.cfg", tag);
}

std::string Installation::global_value(const std::string& tag) const {
  return config_value(zj_ + "/files/sys/global.cfg", tag);
}

}  // namespace qrv::testing_region
