// The daemon client's entry, for the programs that call it by name ("QRV0CRTP").
//
//   int32_t QRV0CRTP(uint32_t function, const uint8_t* count, const uint8_t* buffer)
//
// function: 4 bytes by value holding a 32-bit big-endian number (store_be32 into a uint32_t
// and pass that); count: the address of a 32-bit big-endian count, or null; buffer: the
// address of 64 bytes (a text ended by NUL, zeros or blanks).
//
// Functions and the requests they give: 0 start the caller's region (request 5, the buffer
// as argument text); 1 one replacement task process (request 4, "-r" and the region);
// 2 region up; 3 region start failed; 4 `count` task processes (request 4 each, the buffer
// as argument text); 5 the printer process (10); 6 a gateway (11, the whole buffer text);
// 7 normal, 8 quiesce, 9 immediate daemon shutdown (request 1; for 9 the first 24 bytes of
// the buffer are the sign-on text); 11 is a daemon there (6); 13 the region is going down
// (16). The region name sent is the one in the caller's configuration record.
#pragma once

#include <cstdint>

namespace qrv::crtp {

inline constexpr const char* kQrv0Crtp = "QRV0CRTP";
using Qrv0CrtpFn = int32_t (*)(uint32_t function_be, const uint8_t* count_be, const uint8_t* buffer);

inline constexpr int32_t kAccepted = 0;
inline constexpr int32_t kRefused = -1;       // the reply carried a refusal message
inline constexpr int32_t kNoDaemon = -2;      // no configuration, no socket, nobody listening
inline constexpr int32_t kTransport = -3;     // transport failure, or no answer within 30 s
inline constexpr int32_t kBadFunction = 1;    // no such function code

}  // namespace qrv::crtp
