// Program names that become file names, and the program search path of ZJTRANP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qrv {

// The name without trailing blanks and NULs.
std::string_view trim_name(std::string_view name);

// Whether an 8-character program name may become part of a path: not all blank, and no
// "/", "\", "..", byte below X'20' or X'7F'.
bool usable_program_name(std::string_view name);

// The directories of a ZJTRANP value: split at ";" or a blank, a blank ends the list, empty
// elements skipped.
std::vector<std::string> program_search_path(std::string_view value);

// The candidate files of `name` in `directory`: directory/NAME.mod with the trimmed name as
// given, then (when it differs) in lower case.
std::vector<std::string> program_file_candidates(const std::string& directory,
                                                 std::string_view name);

}  // namespace qrv
