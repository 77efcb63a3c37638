// qrvpcgen: writes the C/C++ header "<mapset>.h" of a map table list's symbolic maps into
// the directory ZJBMSCPY names (the current directory when it is unset or blank). The align
// flag changes nothing: every member is a byte.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/common/export.h"
#include "tools/qrvpcgen/header_writer.h"

QRV_EXPORT int32_t QRVPCGEN(qrv::bmslist::MapNode** head, uint8_t* /*align*/) {
  using namespace qrv;
  std::string reason, text;
  bmslist::MapsetLayout layout;
  if (head == nullptr || !bmslist::lay_out(*head, &layout, &reason) ||
      !cgen::build_header(layout, &text, &reason) ||
      !bmslist::write_file(bmslist::output_directory("ZJBMSCPY"), layout.name + ".h", text,
                           &reason)) {
    std::printf("qrvpcgen: %s\n", reason.empty() ? "no map table list" : reason.c_str());
    std::fflush(stdout);
    return 8;
  }
  return 0;
}
