// Start time of a process as the kernel records it: field 22 of /proc/<pid>/stat, in clock
// ticks since boot. Together with the pid it names one process for its whole life.
#pragma once

#include <cstdint>

namespace qrv {

// Reads the start time of `pid` into `*ticks`; false when there is no such process or the
// file cannot be read or parsed.
bool read_start_time(uint32_t pid, uint64_t* ticks);

// Parses the text of a stat file; false when it is malformed.
bool parse_start_time(const char* stat_text, uint64_t* ticks);

}  // namespace qrv
