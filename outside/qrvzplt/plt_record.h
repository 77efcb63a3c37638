// The program list table in its type-12 definition record: from position 81, up to 64
// entries of 9 bytes, a phase character ("1" start-up as the first task process, "2"
// start-up of any other, "S" shutdown) and a program name; a blank or X'00' phase ends it.
#pragma once

#include <cstddef>

namespace qrv {

inline constexpr std::size_t kPltEntriesOffset = 81;
inline constexpr std::size_t kPltEntryCount = 64;
inline constexpr std::size_t kPltEntryLength = 9;
static_assert(kPltEntriesOffset + kPltEntryCount * kPltEntryLength <= 660);

}  // namespace qrv
