// Region names, checked before they become paths, socket names or command lines.
// The default region is written all blanks, "ZJVOSK  " or eight NULs; any other name must be
// 1 to 8 letters or digits, padded with blanks (or NULs).
#pragma once

#include <cstring>

namespace qrv::cfg {

inline bool is_default_region(const char* name8) {
  bool blanks = true, nuls = true;
  for (int i = 0; i < 8; ++i) {
    if (name8[i] != ' ') blanks = false;
    if (name8[i] != '\0') nuls = false;
  }
  return blanks || nuls || std::memcmp(name8, "ZJVOSK  ", 8) == 0;
}

// True for the default region and for a well-formed named region.
inline bool valid_region_name(const char* name8) {
  if (is_default_region(name8)) return true;
  int n = 0;
  while (n < 8 && name8[n] != ' ' && name8[n] != '\0') {
    char c = name8[n];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
    ++n;
  }
  if (n == 0) return false;
  for (int i = n; i < 8; ++i)
    if (name8[i] != ' ' && name8[i] != '\0') return false;
  return true;
}

// The name up to its first blank or NUL (at most 8 characters).
inline int region_name_length(const char* name8) {
  int n = 0;
  while (n < 8 && name8[n] != ' ' && name8[n] != '\0') ++n;
  return n;
}

}  // namespace qrv::cfg
