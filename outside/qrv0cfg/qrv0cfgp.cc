// qrv0cfgp: owns the process's configuration record and hands out its address.
#include <cstdlib>
#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/common/export.h"
#include "platform/process/process.h"

namespace qrv::cfg {
namespace {

// Holds the single configuration record that callers in the process share, so a change made
// through one pointer is seen through the others. The first QRV0CFGP call blanks the texts, zeroes
// the numbers and picks the region; later calls only return the address.
CfgRecord g_record;
bool g_ready = false;

// The value of the first "/r" or "-r" word (any case) of this process's command line.
std::string region_from_command_line() {
  for (const std::string& word : split_arguments(own_command_words()))
    if (word.size() >= 2 && (word[0] == '/' || word[0] == '-') &&
        (word[1] == 'r' || word[1] == 'R'))
      return word.substr(2, 8);
  return "";
}

void fresh_record() {
  std::memset(&g_record, 0, sizeof g_record);
  put_text(g_record.tran_path, 256, "");
  put_text(g_record.map_path, 256, "");
  put_text(g_record.file_path, 256, "");
  put_text(g_record.log_dir, 256, "");
  put_text(g_record.rdt_dir, 256, "");
  put_text(g_record.region_base, 256, "");
  put_text(g_record.sit_name, 8, "");
  for (auto& d : g_record.dev_dirs) put_text(d, 256, "");
  put_text(g_record.dev_region, 8, "");
  std::string region;
  const char* env = std::getenv("ZJREGN");
  if (env != nullptr) {
    region = env;
    size_t b = region.find_first_not_of(' ');
    // Eight characters are taken from the first non-blank, then cut at the next blank: "  REG9 X"
    // becomes "REG9 X", then "REG9".
    region = b == std::string::npos ? "" : region.substr(b, 8);
    size_t blank = region.find(' ');
    if (blank != std::string::npos) region.resize(blank);
  }
  if (region.empty()) region = region_from_command_line();
  put_text(g_record.region_name, 8, region);
}

}  // namespace
}  // namespace qrv::cfg

QRV_EXPORT qrv::cfg::CfgRecord* QRV0CFGP() {
  if (!qrv::cfg::g_ready) {
    qrv::cfg::fresh_record();
    qrv::cfg::g_ready = true;
  }
  return &qrv::cfg::g_record;
}
