// One source through the whole import in this process: reader, parsers, statement
// processing, then both generators' layout and output (built in memory, not written).
#pragma once

#include <cstdint>
#include <string>

#include "tools/qrvpbms/import.h"
#include "tools/qrvpcgen/header_writer.h"
#include "tools/qrvpmgen/mst_writer.h"

namespace qrv::bms_import::testing {

struct WholeResult {
  bool listed = false;       // the import built a list
  bool laid_out = false;
  bool module = false;       // a load module was built
  bool header = false;       // a header was built
  bool trail = false;
  std::string reason;        // of the last refusal
};

// `macro_name` places the trail (beside it).
inline WholeResult import_whole(const uint8_t* data, size_t size, const Settings& settings,
                                const std::string& macro_name) {
  WholeResult w;
  Import imp([](const std::string&) {});
  imp.settings = settings;
  imp.macro_name = macro_name;
  MemorySource src(data, size);
  w.listed = imp.run(src) && imp.head() != nullptr;
  imp.close_trail();
  w.trail = imp.trail_created();
  if (!w.listed) return w;
  bmslist::MapsetLayout layout;
  w.laid_out = bmslist::lay_out(imp.head(), &layout, &w.reason);
  if (!w.laid_out) return w;
  std::string bytes, text;
  std::string why;
  w.module = mstgen::build_module(layout, &bytes, &why);
  if (!w.module) w.reason = why;
  w.header = cgen::build_header(layout, &text, &why);
  if (!w.header) w.reason = why;
  return w;
}

}  // namespace qrv::bms_import::testing
