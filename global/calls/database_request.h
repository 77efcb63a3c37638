// qrvos2dm: the database attach. QRVOS2DM(request, exec entry vector) loads the database
// API module SQLAPI, puts six of its entries into the vector's database slots (+0xd4 to
// +0xe8) and starts (function 1) or stops (function 2) using the named database. It returns
// the result it stored, and for any other function the result of its previous call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrv {

struct DatabaseRequest {
  uint8_t reserved_0;
  uint8_t function;              // +0x01 1 start using, 2 stop using
  char name[32];                 // +0x02 blank padded; the name ends at the first blank
  uint8_t reserved_22[0x20];
  uint8_t result[4];             // +0x42 machine order: the SQLCODE, or the loader's status
                                 // (2 no library, 127 no entry, 193 bad library)
};
static_assert(offsetof(DatabaseRequest, function) == 0x01);
static_assert(offsetof(DatabaseRequest, name) == 0x02);
static_assert(offsetof(DatabaseRequest, result) == 0x42);

inline constexpr uint8_t kDatabaseStart = 1;
inline constexpr uint8_t kDatabaseStop = 2;

inline int32_t database_result(const DatabaseRequest& r) {
  int32_t v;
  std::memcpy(&v, r.result, 4);
  return v;
}

// Database kinds of region +0x12c reached through the vector's database slots.
inline constexpr uint8_t kDatabaseKindFirst = 4;
inline constexpr uint8_t kDatabaseKindLast = 8;
inline constexpr uint8_t kDatabaseKindDefault = 5;

}  // namespace qrv
