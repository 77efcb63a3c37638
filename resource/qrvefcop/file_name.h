// The physical name of a data file: from the file definition record's data-set name D and
// second name S, the file name N and ZJFILEP, as file control forms it before an open.
#pragma once

#include <string>
#include <string_view>

namespace qrv::fc {

// The name to locate, or false when it cannot be formed: N holds "/", "\", "..", a NUL or a
// control character, or a join fails. D (first 236 characters) and S count as absent when
// blank; `zjfilep_set` says whether ZJFILEP has a value.
bool data_file_name(std::string_view dsname, std::string_view second, std::string_view file,
                    bool zjfilep_set, std::string* out);

}  // namespace qrv::fc
