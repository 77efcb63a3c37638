// Where a region's files live, for every program that must find them the same way.
#pragma once

#include <string>

namespace qrv::skel {

// The files directory of region `name8` (8 characters, blank-padded) in the installation
// `zjdir` with the configured region base (blank or empty: `zjdir`): base/name/files/reg for
// a named region when that directory exists, else zjdir/files/sys. An invalid name gives
// zjdir/files/sys too. Changes neither the current directory nor the environment.
std::string region_files_directory(const std::string& zjdir, const std::string& region_base,
                                   const char* name8);

}  // namespace qrv::skel
