// qrvgdup: lists a region's dump dataset "qrvdumpa.rec" (or with "aux" its auxiliary-trace
// dataset "qrvauxta.rec") from its files directory, on the console or into a list file.
//
//   /r{region}  the region (empty: the default region)   /f{file}  the list file
//   aux         the auxiliary-trace dataset
// Exit: 0; 8 after the usage text or a parameter error (nothing read); 4 when the dataset
// is missing or cannot be read to its end; 6 or 7 when the configuration cannot be had;
// a set-up step's status.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "outside/qrvgdump/dump_records.h"
#include "platform/loader/loader.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/setup.h"
#include "tools/common/tool_common.h"
#include "tools/qrvgdup/dup_format.h"

namespace {

using namespace qrv;

constexpr size_t kWordMax = 130;
constexpr size_t kListNameMax = 128;
constexpr int32_t kExitDataset = 4;
constexpr int32_t kExitGlobal = 6;
constexpr int32_t kExitRegion = 7;

cfg::CfgBlock g_block;

// The output: the list file while it can be written, else the console.
class Output {
 public:
  ~Output() { close(); }
  void open(const std::string& path) { file_ = std::fopen(path.c_str(), "w"); }
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  // One line, without its trailing blanks; in the list file as a line-sequential record.
  void line(const std::string& text) {
    const std::string trimmed = tools::trim_right(text);
    if (file_ != nullptr) {
      if (std::fputs((trimmed + "\r\n").c_str(), file_) >= 0 && std::fflush(file_) == 0) return;
      close();
    }
    std::printf("%s\n", trimmed.c_str());
  }

 private:
  std::FILE* file_ = nullptr;
};

void usage() {
  for (const char* line : {"ZJ dump/trace format utility.", " Optional parameters:",
                           "      /r{region-name}  ZJ region name",
                           "      /f{file-name}    Output list file name",
                           "      aux              format aux trace"})
    std::printf("%s\n", line);
  std::fflush(stdout);
}

bool config(const char* entry) {
  g_block.status = g_block.detail = 0;
  int32_t rc = 1;
  (void)call_by_name(entry, &rc, &g_block);
  return g_block.status == 0 && g_block.detail == 0;
}

bool prefix(const skel::Word& w, char letter) {
  return w.upper.size() >= 2 && (w.upper[0] == '-' || w.upper[0] == '/') && w.upper[1] == letter;
}

}  // namespace

int32_t QRVGDUP(const tools::CommandParam& command) {
  char start[4096];
  const std::string start_dir = ::getcwd(start, sizeof start) != nullptr ? start : "";
  if (int32_t s = skel::startup_setup(); s != 0) return s;
  cfg::CfgRecord* r = area::load_configuration(&g_block);
  if (r == nullptr) return 1;

  std::string dataset = dump::kDumpDataset;
  std::string list;
  bool to_file = false;
  bool stop = false;
  for (skel::Word w : skel::split_words(tools::param_text(command))) {
    w.typed.resize(std::min(w.typed.size(), kWordMax));
    w.upper.resize(w.typed.size());
    if (skel::whole_switch(w, "H")) {
      usage();
      stop = true;
    } else if (w.typed.size() == 1) {
      skel::parameter_error(w, kWordMax);
      stop = true;
    } else if (prefix(w, 'R')) {
      area::region_switch(w, r);
    } else if (prefix(w, 'F')) {
      list = w.typed.substr(2, kListNameMax);
      to_file = true;
    } else if (w.upper == "AUX") {
      dataset = dump::kAuxTraceDataset;
    } else {
      skel::parameter_error(w, kWordMax);
      stop = true;
    }
  }
  if (stop) return tools::kExitWords;
  if (!config(cfg::kCfgCreateG)) return kExitGlobal;
  if (int32_t s = skel::region_environment_setup(r); s != 0) return s;
  if (!config(cfg::kCfgCreateR)) return kExitRegion;
  if (int32_t s = skel::region_directory_setup(r); s != 0) return s;

  Output out;
  if (to_file && !list.empty()) out.open(list[0] == '/' || start_dir.empty() ? list : start_dir + "/" + list);
  dump::FileDataset file(dataset);
  if (!file.ok()) {
    out.line("Dump/Trace dataset not found.");
    return kExitDataset;
  }
  dup::Formatter formatter([&out](const std::string& line) { out.line(line); });
  uint8_t area[dump::kMaxRecord];
  int32_t result = 0;
  for (;;) {
    size_t n = 0;
    const dump::DatasetReader::Result got = file.reader().next(area, &n);
    if (got == dump::DatasetReader::kEnd) break;
    if (got == dump::DatasetReader::kError) {
      out.line(std::string("Dump/Trace dataset read error, status ") + file.reader().status() + ".");
      result = kExitDataset;
      break;
    }
    formatter.record(area, n);
  }
  out.line("Dump/Trace format complete.");
  return result;
}

int main(int argc, char** argv) {
  return skel::exit_code(QRVGDUP(tools::command_param(argc, argv, 254)));
}
