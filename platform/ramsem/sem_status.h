// Result codes shared by the semaphore services (the operating system's own numbers).
#pragma once

#include <cstdint>

namespace qrv {

inline constexpr uint16_t kSemOk = 0;
inline constexpr uint16_t kSemInvalidParameter = 87;   // bad address, size field or timeout
inline constexpr uint16_t kSemTooManyRequests = 103;   // nesting count would pass 65535
inline constexpr uint16_t kSemTimeout = 121;           // not obtained within the timeout
inline constexpr uint16_t kSemNotOwner = 288;          // clear by a thread that does not own it

// Timeouts are signed milliseconds: -1 waits for ever, 0 only tests, below -1 is refused.
inline constexpr int32_t kSemWaitForever = -1;

}  // namespace qrv
