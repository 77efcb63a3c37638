// The organisation modules' operations: one command on a key-sequenced, entry-sequenced or
// relative-record file, as record file handler operations on the process file entry's open
// file, with the task request block's state and the responses in the EIB.
#pragma once

#include <cstdint>

#include "resource/filectl/fc_records.h"
#include "resource/filectl/fc_util.h"

namespace qrv::fc {

enum class Organisation { KeySequenced, EntrySequenced, Relative };

// Serves one command (the file request block's function) and returns 0. The entry and
// exit traces (type X'63', X'64', X'65') are written while the command switch is on.
int32_t serve(const View& view, FileRequestBlock* f, Organisation org);

}  // namespace qrv::fc
