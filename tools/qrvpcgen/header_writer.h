// The C/C++ header of a mapset's symbolic maps from its map table list.
#pragma once

#include <string>

#include "tools/bmslist/layout.h"

namespace qrv::cgen {

// The text of "<mapset>.h", or false with the reason (a name that is no C identifier, or
// members that collide).
bool build_header(const bmslist::MapsetLayout& layout, std::string* text, std::string* reason);

}  // namespace qrv::cgen
