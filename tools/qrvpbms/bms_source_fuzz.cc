// Fuzz target of the BMS macro source: the reader, the operand parsers, the statement
// processing and both generators' layout and output, on any bytes. The first byte picks the
// comment mode and /E.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/qrvpbms/testing/whole_import.h"

namespace {
std::string g_macro;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::bms_import;
  if (g_macro.empty()) {
    char dir[] = "/tmp/bms_source_fuzz.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    g_macro = std::string(dir) + "/M.bms";
  }
  Settings s;
  if (size > 0) {
    s.comment_mode = "1234"[data[0] & 3];
    s.ebcdic = (data[0] & 4) != 0;
    s.verbose = (data[0] & 8) != 0;
  }
  (void)testing::import_whole(data, size, s, g_macro);
  ::unlink((g_macro.substr(0, g_macro.size() - 4) + ".trl").c_str());
  return 0;
}
