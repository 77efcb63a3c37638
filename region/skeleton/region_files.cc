/*
 * Composes a named region's own files path and takes it only when stat finds a directory there, so
 * a caller gets the shared system path instead of an error.
 */
#include "region/skeleton/region_files.h"

#include <sys/stat.h>

#include "outside/qrv0cfg/region_name.h"

namespace qrv::skel {

std::string region_files_directory(const std::string& zjdir, const std::string& region_base,
                                   const char* name8) {
  const std::string sys = zjdir + "/files/sys";
  if (cfg::is_default_region(name8) || !cfg::valid_region_name(name8)) return sys;
  std::string base = region_base;
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base.empty()) base = zjdir;
  for (char& c : base)
    if (c == '\\') c = '/';
  const std::string files =
      base + "/" + std::string(name8, static_cast<size_t>(cfg::region_name_length(name8))) + "/files/reg";
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  return ::stat(files.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? files : sys;
}

}  // namespace qrv::skel
