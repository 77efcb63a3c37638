// The development tool control block the development programs hand to their modules.
#pragma once

#include <cstddef>
#include <cstring>

namespace qrv::tools {

inline constexpr size_t kDevelControlLength = 3024;
inline constexpr size_t kDevelAreaLength = 2000;
inline constexpr size_t kDevelCodeOffset = 39;       // "CL"
inline constexpr size_t kDevelModulesOffset = 605;   // nine 8-character module names
inline constexpr size_t kDevelSitOffset = 827;
inline constexpr size_t kDevelGroupOffset = 835;
inline constexpr const char* kDevelModules[9] = {"qrv0scrn", "qrv0help", "qrvpfcio",
                                                 "qrvppcio", "qrvpdcio", "qrvptcio",
                                                 "qrvpjcio", "qrvsmsio", "qrvsscio"};

// Blanks, "CL" and the module-name table.
inline void fill_devel_control(char* block) {
  std::memset(block, ' ', kDevelControlLength);
  std::memcpy(block + kDevelCodeOffset, "CL", 2);
  for (size_t i = 0; i < 9; ++i) std::memcpy(block + kDevelModulesOffset + 8 * i, kDevelModules[i], 8);
}

// Whether the block carries "CL" and the module-name table.
inline bool devel_control_sound(const char* block) {
  if (std::memcmp(block + kDevelCodeOffset, "CL", 2) != 0) return false;
  for (size_t i = 0; i < 9; ++i)
    if (std::memcmp(block + kDevelModulesOffset + 8 * i, kDevelModules[i], 8) != 0) return false;
  return true;
}

}  // namespace qrv::tools
