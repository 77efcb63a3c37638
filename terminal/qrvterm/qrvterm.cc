// qrvterm: the terminal program. Loads the front end (the double-byte build when ZJDBCS is
// set, else the single-byte one), calls it with the argument text and ends with its return
// code (255 for a code outside 0 to 255).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/loader/loader.h"
#include "region/skeleton/command_line.h"

namespace {

const char* const kUsage[] = {
    "qrvterm [/r<region>] [/s<rows>x<columns>] [/t<id>] [/i<transaction>]",
    "  /r  region (default: the default region)",
    "  /s  screen size: 12x40, 24x80 (default), 32x80, 43x80, 27x132 or 60x80",
    "  /t  terminal id (4 characters; default: one is made)",
    "  /i  transaction to start at once",
};

bool asks_usage(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if ((argv[i][0] == '-' || argv[i][0] == '/') && (argv[i][1] == 'H' || argv[i][1] == 'h') &&
        argv[i][2] == '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_usage(argc, argv)) {
    for (const char* line : kUsage) std::printf("%s\n", line);
    return 8;
  }
  const char* dbcs = std::getenv("ZJDBCS");
  const bool double_byte = dbcs != nullptr && *dbcs != '\0';
  const char* entry = double_byte ? "QRVT32DB" : "QRVT3270";
  const std::string text = qrv::skel::command_text(argc, argv);
  int32_t rc = 0;
  qrv::LoadStatus st = qrv::call_by_name(entry, &rc, text.c_str());
  if (!st.ok()) {
    std::fprintf(stderr, "qrvterm: %s\n", st.text.c_str());
    return 255;
  }
  return rc < 0 || rc > 255 ? 255 : static_cast<int>(rc);
}
