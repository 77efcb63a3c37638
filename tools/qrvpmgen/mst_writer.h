// The load module of a mapset from its map table list.
#pragma once

#include <string>

#include "tools/bmslist/layout.h"

namespace qrv::mstgen {

// The bytes of "<mapset>.MST", or false with the reason.
bool build_module(const bmslist::MapsetLayout& layout, std::string* bytes, std::string* reason);

}  // namespace qrv::mstgen
