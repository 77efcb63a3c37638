// The detached screen: an outside module that can view and drive the terminal through a
// buffer it shares with the engine.
#pragma once

#include <cstdint>

#include "platform/bytes/bytes.h"

namespace qrv {

struct Word16 {
  uint8_t b[2] = {0, 0};
  uint16_t get() const { return load_be16(b); }
  void set(uint16_t v) { store_be16(b, v); }
};

inline constexpr uint16_t kDetachedAttach = 1;
inline constexpr uint16_t kDetachedDetach = 2;

struct DetachedBlock {
  Word16 function;        // 1 attach, 2 detach
  Word16 second;          // 1
  void* buffer = nullptr; // returned by the module
  Word16 status;          // 0 attached
};

// QRVDSIPC(function, second word, buffer pointer, status).
using DetachedEntry = int32_t (*)(Word16* function, Word16* second, void** buffer,
                                  Word16* status);

// The shared buffer.
inline constexpr int kDetachedImage = 1920;       // bytes 0-1919: the 24 x 80 image
inline constexpr int kDetachedAid = 1920;
inline constexpr int kDetachedFields = 1921;      // up to 256 positions, 16-bit LE, 0 ends
inline constexpr int kDetachedFieldBytes = 2433;  // one byte per field
inline constexpr int kDetachedMaxFields = 256;
inline constexpr int kDetachedOwner = 2690;       // X'FF' while the module drives
inline constexpr int kDetachedDone = 2691;        // X'FF' when its input is complete
inline constexpr int kDetachedSize = 2692;

}  // namespace qrv
