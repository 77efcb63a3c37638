// The mapset store of the development system: one record per macro line of a mapset.
#pragma once

#include <cstdint>
#include <string>

namespace qrv::tools {

inline constexpr uint16_t kSdfKeyLength = 12;     // mapset name (8), line number (BE32)
inline constexpr uint16_t kSdfLineLength = 80;
inline constexpr uint16_t kSdfRecordLength = kSdfKeyLength + kSdfLineLength;

inline std::string sdf_store_path(const std::string& zjdir) { return zjdir + "/files/sys/qrvsdfdb"; }

}  // namespace qrv::tools
