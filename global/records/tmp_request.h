// The KJ_TMP request block, a record of the calling process (native).
#pragma once

#include <cstdint>

namespace qrv {

struct TmpRequest {
  char key[8];            // +0x00 key; on browse, the key of the entry returned
  void* entry;            // +0x08 in: the caller's entry image; out: the entry found or added
  uint8_t operation;      // +0x0c
  uint8_t key_class;      // +0x0d
  uint8_t result;         // +0x0e 0 done
  uint8_t function;       // +0x0f 1 to 14
  void* extension;        // +0x10 function 3: process file entry; 12: conversation block
};

inline constexpr uint8_t kTmpInvalidOperation = 3;

}  // namespace qrv
