// qrvpcrd: creates an empty resource-definition file (qrvdrdat), an empty conversion-table
// file (qrvdrcnv), or both, where the definition-file access modules create them: the first
// directory of ZJRDTP, which the region-directory set-up sets for the region named by /r.
// A file that is already there is never touched. After a new qrvdrdat is made and closed,
// qrvpcini runs.
//
//   /CREATE /C      the resource-definition file      /CREATEC /CC   the conversion-table file
//   /CREATEB /CB    both                              /R{name}       the region
//
// Exit: 0; 8 after the usage text or an unknown word (nothing created); 12 when a file could
// not be created; 6 and the set-up codes silently.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/setup.h"
#include "global/calls/rd_records.h"
#include "tools/common/tool_common.h"

namespace {

using namespace qrv;
using tools::say;

constexpr size_t kCommandMax = 255;

// One of the two files and its access module.
struct DefFile {
  const char* module;
  const char* return_spec;
  const char* query_spec;
  uint16_t level;
  const char* exists_text;
  const char* created_text;
  const char* error_text;
  uint8_t area[rd::kRdArea] = {};
  rd::DefCb cb = {};

  uint8_t call(uint8_t function) {
    cb.function = function;
    store_be16(cb.level, level);
    int32_t rc = 0;
    if (!call_by_name(module, &rc, area, &cb).ok()) {
      cb.result = rd::kFailed;
      cb.status[0] = cb.status[1] = ' ';
    }
    return cb.result;
  }

  std::string spec(const char* entry) {
    uint8_t buf[256];
    std::memset(buf, ' ', sizeof buf);
    int32_t rc = 0;
    (void)call_by_name(entry, &rc, buf);
    return tools::trim_right(std::string(reinterpret_cast<char*>(buf), 255));
  }
};

// The same file: one device and inode (a name comparison would call /a/x and /A/x one).
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

enum class Made { kCreated, kExists, kFailed };

Made create(DefFile& f, bool initialise) {
  bool found = f.call(rd::kOpenUpdate) == rd::kDone;
  std::string found_spec = found ? f.spec(f.return_spec) : "";
  std::string target = f.spec(f.query_spec);
  if (found) {
    f.call(rd::kClose);
    if (same_file(found_spec, target)) {
      say(target);
      say(f.exists_text);
      return Made::kExists;
    }
  }
  if (f.call(rd::kCreateFile) != rd::kDone) {
    say(target);
    say(tools::file_error_line(f.cb.result, f.cb.status));
    say(f.error_text);
    return Made::kFailed;
  }
  if (initialise) {
    f.call(rd::kClose);
    int32_t rc = 0;
    (void)call_by_name("qrvpcini", &rc);
  }
  say(target);
  say(f.created_text);
  return Made::kCreated;
}

void usage() {
  say("ZJ resource file creation.");
  say(" Parameters:");
  say("      /c, /create      create the resource definition file");
  say("      /cc, /createc    create the conversion table file");
  say("      /cb, /createb    create both");
  say("      /r{region-name}  ZJ region name");
}

}  // namespace

// The main entry: `command` holds the command text (255 characters, blank padded).
int32_t QRVPCRD(const char* command) {
  DefFile rd{"qrverdio.dll", "KJ_RETURN_RD_FILE_SPEC", "KJ_QUERY_RD_FILE_SPEC-CREATE", rd::kRdLevel,
             "Resource file exists", "Resource file created successfully",
             "Error creating resource file"};
  DefFile cv{"qrverdcv.dll", "KJ_RETURN_CNV_FILE_SPEC", "KJ_QUERY_CNV_FILE_SPEC-CREATE", rd::kCvLevel,
             "Conversion Table file exists", "Conversion Table file created successfully",
             "Error creating Conversion Table file"};
  bool create_rd = false, create_cv = false;

  if (int32_t s = skel::startup_setup(); s != 0) return s;
  cfg::CfgBlock block;
  cfg::CfgRecord* record = area::load_configuration(&block);
  if (record == nullptr) return 6;

  for (const skel::Word& w : skel::split_words(tools::trim_right(std::string(command, kCommandMax)))) {
    const std::string& u = w.upper;
    if (u == "/CREATE" || u == "/C" || u == "-CREATE" || u == "-C") {
      create_rd = true;
    } else if (u == "/CREATEC" || u == "/CC" || u == "-CREATEC" || u == "-CC") {
      create_cv = true;
    } else if (u == "/CREATEB" || u == "/CB" || u == "-CREATEB" || u == "-CB") {
      create_rd = create_cv = true;
    } else if (skel::whole_switch(w, "H")) {
      usage();
      return tools::kExitWords;
    } else if (!skel::value_switch(w, 'R', record->region_name, 8)) {
      say("Unknown directive");
      say(w.typed);
      return tools::kExitWords;
    }
  }

  if (!area::cfg_ok(cfg::kCfgCreateG, &block)) return 6;
  if (int32_t s = skel::region_environment_setup(record); s != 0) return s;
  if (int32_t s = skel::region_directory_setup(record); s != 0) return s;

  int32_t exit_code = 0;
  if (create_rd) {
    Made m = create(rd, true);
    if (m == Made::kExists) return 0;
    if (m == Made::kFailed) exit_code = tools::kExitFailed;
  }
  if (create_cv && create(cv, false) == Made::kFailed) exit_code = tools::kExitFailed;
  if (create_rd) rd.call(rd::kClose);
  if (create_cv) cv.call(rd::kClose);
  return exit_code;
}

int main(int argc, char** argv) {
  tools::CommandParam p = tools::command_param(argc, argv, kCommandMax);
  char command[kCommandMax];
  std::memset(command, ' ', sizeof command);
  std::string text = tools::param_text(p);
  std::memcpy(command, text.data(), text.size());
  return skel::exit_code(QRVPCRD(command));
}
