// qrvpmgen: writes the load module "<mapset>.MST" of a map table list into the directory
// ZJBMSMST names (the current directory when it is unset or blank).
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/common/export.h"
#include "tools/qrvpmgen/mst_writer.h"

QRV_EXPORT int32_t QRVPMGEN(qrv::bmslist::MapNode** head) {
  using namespace qrv;
  std::string reason, bytes;
  bmslist::MapsetLayout layout;
  if (head == nullptr || !bmslist::lay_out(*head, &layout, &reason) ||
      !mstgen::build_module(layout, &bytes, &reason) ||
      !bmslist::write_file(bmslist::output_directory("ZJBMSMST"), layout.name + ".MST", bytes,
                           &reason)) {
    std::printf("qrvpmgen: %s\n", reason.empty() ? "no map table list" : reason.c_str());
    std::fflush(stdout);
    return 8;
  }
  return 0;
}
