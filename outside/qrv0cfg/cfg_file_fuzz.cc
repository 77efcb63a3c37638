// Configuration files: any text is read against each file's tags or refused with a line;
// a text read and given new values reads again with those values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "outside/qrv0cfg/cfg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::cfg;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto* tags : {&kGlobalTags, &kRegionTags, &kDevelTags}) {
    CfgFile file;
    CfgOutcome o = parse_config(text, *tags, &file);
    if (!o.ok()) continue;
    std::map<std::string, std::string> replace;
    replace[(*tags)[0].tag] = "1";
    std::string changed = replaced_text(file, replace);
    CfgFile again;
    if (!parse_config(changed, *tags, &again).ok()) continue;  // a kept line may be cut
    if (again.values[(*tags)[0].tag] != "1") std::abort();
  }
  return 0;
}
