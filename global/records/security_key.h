// The security check of a definition's 3-byte key against the task's key mask (anchor
// +0x54, in force while +0x57 is 1): refused when the key is not zero and shares no bit
// with the mask.
#pragma once

#include <cstdint>

#include "global/records/anchor.h"

namespace qrv {

inline bool key_refused(const GlobalRequestAnchor* anchor, const uint8_t key[3]) {
  if (anchor == nullptr || anchor->security[3] != 1) return false;
  if ((key[0] | key[1] | key[2]) == 0) return false;
  for (int i = 0; i < 3; ++i) {
    if ((key[i] & anchor->security[i]) != 0) return false;
  }
  return true;
}

}  // namespace qrv
