/*
 * Joins `sub` to the directory without adding a separator; a value that starts with a blank counts
 * as not set.
 */
#include "platform/common/installation_dir.h"

#include <cstdlib>

namespace qrv {

std::string installation_dir(const char* sub, std::string* why) {
  const char* zj = std::getenv("ZJDIR");
  std::string dir = zj == nullptr ? "" : zj;
  size_t blank = dir.find(' ');
  if (blank != std::string::npos) dir.resize(blank);
  if (dir.empty()) {
    *why = "ZJDIR not set";
    return "";
  }
  return dir + sub;
}

}  // namespace qrv
