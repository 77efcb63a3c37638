// QRVMSDF(control block, request area, work area): the development module behind qrvpcmnd.
// Keeps BMS macro sources in the mapset store (ZJDIR/files/sys/qrvsdfdb, made by qrvpsdfc),
// one record per upper-cased 80-column line under its mapset name, and runs the BMS macro
// import qrvpbms on them as a child process (no shell), its output shown.
//
//   BMSIN macro     verify ZJBMSSRC/macro with /T, then store its lines (an earlier copy of
//                   the mapset replaced in one unit of work)
//   MAPGEN mapset   the load module (/M) of the stored lines; BMSCOPY mapset: the copybook (/C)
//   BMSGEN mapset   the stored lines as ZJBMSSRC/<mapset>.bms, never over an existing file
//   BMSING = BMSIN + MAPGEN; BMSINA = BMSIN + MAPGEN + BMSCOPY, ending at the first failure.
// Returns 0; 8 for a name with "/" or "..", a source with errors, an unknown mapset or an
// existing BMSGEN file; 12 when the store is missing or cannot be used or qrvpbms cannot run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "outside/qrv0cfg/cfg_file.h"
#include "platform/bytes/bytes.h"
#include "platform/common/export.h"
#include "platform/rfh/rfh.h"
#include "tools/common/devel_request.h"
#include "tools/common/sdf_store.h"
#include "tools/common/tool_common.h"

namespace qrv {
namespace {

constexpr int32_t kRefused = 8;
constexpr int32_t kFailed = 12;
constexpr size_t kMapsetName = 8;

void say(const std::string& line) { tools::say(line); }

std::string env_dir(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v != nullptr ? tools::trim_right(v) : "";
  return s.empty() ? "." : s;
}

// The program qrvpbms: beside the running program, else in ZJDIR/bin.
std::string pbms_path() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));
    const std::string p = dir + "/qrvpbms";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return cfg::zjdir() + "/bin/qrvpbms";
}

struct PbmsRun {
  int exit_code = -1;
  bool trail = false;  // it wrote an error trail
};

// Runs qrvpbms on `file` with `option` in `dir`, showing its output as it comes.
PbmsRun run_pbms(const std::string& file, const char* option, const std::string& dir) {
  PbmsRun out;
  const std::string program = pbms_path();
  int pipe_fd[2];
  if (::pipe2(pipe_fd, O_CLOEXEC) != 0) return out;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    return out;
  }
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::dup2(pipe_fd[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(program.c_str(), "qrvpbms", file.c_str(), option, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  }
  std::fflush(stdout);
  ::close(pipe_fd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.trail = text.find("Error trail file created (.trl)") != std::string::npos;
  if (out.exit_code == 127) say("qrvmsdf: " + program + " cannot be run");
  return out;
}

// The mapset store, opened for the caller.
class Store {
 public:
  explicit Store(uint16_t mode) : path_(tools::sdf_store_path(cfg::zjdir())) {
    rfh::set_name(&cb_, path_.c_str(), path_.size());
    cb_.record_area = record_;
    rfh::call(mode, &cb_);
    open_ = ok();
  }
  ~Store() {
    if (open_) rfh::call(rfh::kClose, &cb_);
  }
  bool ok() const { return rfh::status_is(cb_, "00") || rfh::status_is(cb_, "02"); }
  bool missing() const { return rfh::status_is(cb_, "35"); }
  std::string status() const { return std::string(rfh::status_of(cb_)); }

  // The stored lines of `mapset`, in order.
  std::vector<std::string> lines(const std::string& mapset) {
    std::vector<std::string> out;
    set_key(mapset, 0);
    rfh::set_key_of_reference(&cb_, 0);
    rfh::call(rfh::kStartNotLess, &cb_);
    while (ok()) {
      rfh::call(rfh::kReadNext, &cb_);
      if (!ok() || std::memcmp(record_, key_name(mapset).data(), kMapsetName) != 0) break;
      out.push_back(tools::trim_right(std::string(reinterpret_cast<char*>(record_) + tools::kSdfKeyLength,
                                                  tools::kSdfLineLength)));
    }
    return out;
  }

  // Replaces the stored lines of `mapset` in one unit of work. False (rolled back) on failure.
  bool replace(const std::string& mapset, const std::vector<std::string>& lines) {
    const size_t old = this->lines(mapset).size();
    bool good = true;
    for (uint32_t n = 1; good && n <= old; ++n) {
      set_key(mapset, n);
      rfh::call(rfh::kDelete, &cb_);
      good = ok();
    }
    for (uint32_t n = 1; good && n <= lines.size(); ++n) {
      set_key(mapset, n);
      std::memset(record_ + tools::kSdfKeyLength, ' ', tools::kSdfLineLength);
      const std::string& line = lines[n - 1];
      std::memcpy(record_ + tools::kSdfKeyLength, line.data(), std::min<size_t>(line.size(), tools::kSdfLineLength));
      rfh::set_current_length(&cb_, tools::kSdfRecordLength);
      rfh::call(rfh::kWrite, &cb_);
      good = ok();
    }
    if (!good) say("qrvmsdf: the mapset store cannot be updated, status " + status());
    rfh::call(good ? rfh::kCommit : rfh::kRollback, &cb_);
    return good && ok();
  }

 private:
  static std::string key_name(const std::string& mapset) {
    std::string k = mapset.substr(0, kMapsetName);
    k.resize(kMapsetName, ' ');
    return k;
  }
  void set_key(const std::string& mapset, uint32_t line) {
    std::memcpy(record_, key_name(mapset).data(), kMapsetName);
    store_be32(record_ + kMapsetName, line);
  }

  std::string path_;
  rfh::ControlBlock cb_;
  uint8_t record_[tools::kSdfRecordLength] = {};
  bool open_ = false;
};

// Whether the store exists; shows the line when it does not.
bool store_present() {
  struct stat st;
  if (::stat(tools::sdf_store_path(cfg::zjdir()).c_str(), &st) == 0) return true;
  say("SDF database not found; run qrvpsdfc");
  return false;
}

// The mapset name of a macro source: the label of its QRVMSD statement, first 7 characters,
// upper-cased; empty when there is none.
std::string mapset_of(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '*' || line[0] == ' ') continue;
    const size_t end = line.find(' ');
    if (end == std::string::npos) continue;
    const size_t macro = line.find_first_not_of(' ', end);
    if (macro == std::string::npos || line.compare(macro, 6, "QRVMSD") != 0) continue;
    if (macro + 6 < line.size() && line[macro + 6] != ' ') continue;
    return tools::upper(line.substr(0, std::min<size_t>(end, 7)));
  }
  return "";
}

int32_t bms_in(const std::string& macro, std::string* mapset) {
  const std::string dir = env_dir("ZJBMSSRC");
  std::ifstream in(dir + "/" + macro);
  if (!in) {
    say("qrvmsdf: " + dir + "/" + macro + " cannot be read");
    return kRefused;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(tools::upper(tools::trim_right(line.substr(0, tools::kSdfLineLength))));
  }
  *mapset = mapset_of(lines);
  if (mapset->empty()) {
    say("qrvmsdf: " + macro + " holds no QRVMSD statement");
    return kRefused;
  }
  const PbmsRun verify = run_pbms(macro, "/T", dir);
  if (verify.exit_code == 127) return kFailed;
  if (verify.exit_code != 0 || verify.trail) return kRefused;
  Store store(rfh::kOpenInputOutput);
  if (!store.ok()) {
    say("qrvmsdf: the mapset store cannot be opened, status " + store.status());
    return kFailed;
  }
  return store.replace(*mapset, lines) ? 0 : kFailed;
}

// The stored lines of `mapset`; kRefused for an unknown mapset.
int32_t stored(const std::string& mapset, std::vector<std::string>* lines) {
  Store store(rfh::kOpenInput);
  if (!store.ok()) {
    say("qrvmsdf: the mapset store cannot be opened, status " + store.status());
    return kFailed;
  }
  *lines = store.lines(mapset);
  if (lines->empty()) {
    say("qrvmsdf: mapset " + mapset + " is not stored");
    return kRefused;
  }
  return 0;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// qrvpbms with /M or /C on the stored lines, in a temporary file of their own.
int32_t generate(const std::string& mapset, const char* option) {
  std::vector<std::string> lines;
  if (int32_t rc = stored(mapset, &lines); rc != 0) return rc;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qrvmsdf.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    say("qrvmsdf: no temporary directory");
    return kFailed;
  }
  const std::string file = mapset + ".bms";
  const std::string path = dir + "/" + file;
  bool written = static_cast<bool>(std::ofstream(path) << joined(lines));
  PbmsRun run;
  if (written) run = run_pbms(path, option, dir);
  ::unlink(path.c_str());
  ::unlink((dir + "/" + mapset + ".trl").c_str());
  ::rmdir(dir.c_str());
  if (!written || run.exit_code == 127) return kFailed;
  return run.exit_code != 0 || run.trail ? kRefused : 0;
}

int32_t bms_gen(const std::string& mapset) {
  std::vector<std::string> lines;
  if (int32_t rc = stored(mapset, &lines); rc != 0) return rc;
  const std::string path = env_dir("ZJBMSSRC") + "/" + mapset + ".bms";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) {
    say("qrvmsdf: " + path + (errno == EEXIST ? " exists already" : " cannot be created"));
    return errno == EEXIST ? kRefused : kFailed;
  }
  const std::string text = joined(lines);
  const bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!good) {
    ::unlink(path.c_str());
    say("qrvmsdf: " + path + " cannot be written");
    return kFailed;
  }
  return 0;
}

std::string field(const char* request, size_t at, size_t width) {
  return tools::trim_right(std::string(request + at, width));
}

}  // namespace
}  // namespace qrv

QRV_EXPORT int32_t QRVMSDF(const char* /*control*/, const char* request, char* /*work*/) {
  using namespace qrv;
  if (request == nullptr) return kFailed;
  const std::string keyword = field(request, tools::kRequestKeyword, tools::kRequestKeywordLength);
  const std::string name = field(request, tools::kRequestOperand1, tools::kRequestOperand1Length);
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    say("qrvmsdf: \"" + name + "\" is not a name");
    return kRefused;
  }
  if (!store_present()) return kFailed;
  if (keyword == "MAPGEN") return generate(name, "/M");
  if (keyword == "BMSCOPY") return generate(name, "/C");
  if (keyword == "BMSGEN") return bms_gen(name);
  if (keyword != "BMSIN" && keyword != "BMSING" && keyword != "BMSINA") {
    say("qrvmsdf: unknown function " + keyword);
    return kRefused;
  }
  std::string mapset;
  if (int32_t rc = bms_in(name, &mapset); rc != 0) return rc;
  if (keyword == "BMSIN") return 0;
  if (int32_t rc = generate(mapset, "/M"); rc != 0) return rc;
  return keyword == "BMSINA" ? generate(mapset, "/C") : 0;
}
