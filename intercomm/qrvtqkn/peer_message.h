// The gateway's reading of a peer's message: control messages (X'FE' X'FF' and a type),
// the connect request of a named client and routed records. Pure functions of the bytes.
#pragma once

#include <cstdint>

namespace qrv::qkngw {

enum class PeerKind : uint8_t {
  kData,            // terminal input, or a routed record from a named client or link
  kConnect,         // X'F3', 16 bytes
  kAccepted,        // X'F4', 16 bytes
  kRefused,         // X'F5', 16 bytes
  kDescription,     // X'FA' with the 112-byte terminal description
  kClose,           // X'FB'
  kPoll,            // X'FC'
  kReady,           // X'FD'
  kEndOfInput,      // X'FF'
  kShort,           // a control message shorter than its type's length
  kUnknownControl,  // X'FE' X'FF' with a type outside the table
};

inline constexpr uint32_t kRequestLength = 16;
inline constexpr uint32_t kDescriptionLength = 3 + 112;

PeerKind classify(const uint8_t* m, uint32_t n);

// The refusal reason of a connect request by its own bytes: 2 when bytes 8-15 are not 1-8
// letters or digits, blank padded; 3 when attribute A (the session count) is above 32; else 0.
uint8_t connect_reason(const uint8_t* request);
// The length of the name of a connect request that connect_reason accepted.
int connect_name_length(const uint8_t* request);

// A routed record's 2-byte length covers at least its 4-byte head and no more than arrived.
bool routed_record_fits(const uint8_t* m, uint32_t n);

}  // namespace qrv::qkngw
