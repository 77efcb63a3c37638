// EBCDIC (code page 037) against ISO-8859-1: one bijective pair of tables, the only place
// the system converts between the two code sets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

// Code page 037 byte -> ISO-8859-1 byte, and the inverse; each is a permutation of 0..255
// and each undoes the other.
extern const uint8_t kEbcdicToLatin1[256];
extern const uint8_t kLatin1ToEbcdic[256];

inline uint8_t ebcdic_to_latin1(uint8_t c) { return kEbcdicToLatin1[c]; }
inline uint8_t latin1_to_ebcdic(uint8_t c) { return kLatin1ToEbcdic[c]; }

// Converts `n` bytes from `in` to `out`; `in` and `out` may be the same buffer.
void ebcdic_to_latin1(const void* in, void* out, size_t n);
void latin1_to_ebcdic(const void* in, void* out, size_t n);

}  // namespace qrv
