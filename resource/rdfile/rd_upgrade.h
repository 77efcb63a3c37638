// The one rule by which an older record layout becomes the current one: a file definition
// (type 3) below version 1 and a system initialisation table (type 6) below version 3 get
// the defaults of the positions later versions added. The region builder applies it to what
// it reads and the upgrade tool to what it stores, so a file and a region never differ.
// A version above the current one is a newer layout and is left alone.
#pragma once

#include <cstdint>

namespace qrv::rd {

// True when the record is a type 3 or type 6 record of a version below its type's current.
bool is_older_layout(const uint8_t* record);

// Gives an older record the defaults of the positions later versions added; any other
// record is left as it is.
void apply_upgrade_defaults(uint8_t* record);

// apply_upgrade_defaults, then the current version and level of the type. False (nothing
// changed) for a record that is not of an older layout.
bool upgrade_record(uint8_t* record);

}  // namespace qrv::rd
