// The daemon request: 272 bytes over the console daemon's named pipe; the same area carries
// the reply. A 16-byte header (request code 16-bit least significant byte first, data length
// 16-bit big-endian, sender's process id 32-bit least significant byte first, region name 8
// characters), then 256 bytes of data; start and shutdown requests carry their argument
// text at offset 48.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/bytes/bytes.h"

namespace qrv::md {

inline constexpr size_t kRequestSize = 272;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kDataSize = 256;
inline constexpr size_t kArgumentOffset = 48;
inline constexpr size_t kArgumentSize = 60;
inline constexpr size_t kSignOnOffset = 52;
inline constexpr size_t kSignOnSize = 24;
inline constexpr size_t kValueOffset = 48;   // request 15
inline constexpr uint16_t kNoSignOnLength = 36;

// Request codes.
inline constexpr uint16_t kReqShutdown = 1;
inline constexpr uint16_t kReqRegionUp = 2;
inline constexpr uint16_t kReqRegionDown = 3;
inline constexpr uint16_t kReqTask = 4;
inline constexpr uint16_t kReqRegionGlobal = 5;
inline constexpr uint16_t kReqAck6 = 6;
inline constexpr uint16_t kReqAck7 = 7;
inline constexpr uint16_t kReqLog = 8;
inline constexpr uint16_t kReqChildEnded = 9;   // internal: refused from a connection
inline constexpr uint16_t kReqPrinter = 10;
inline constexpr uint16_t kReqGateway = 11;
inline constexpr uint16_t kReplyIntermediate = 12;
inline constexpr uint16_t kReplyFinal = 13;
inline constexpr uint16_t kReqAck14 = 14;
inline constexpr uint16_t kReqRegionValue = 15;
inline constexpr uint16_t kReqMarkDown = 16;

struct DaemonRequest {
  uint8_t bytes[kRequestSize];

  uint16_t code() const { return load_le16(bytes); }
  void set_code(uint16_t c) { store_le16(bytes, c); }
  uint16_t data_length() const { return load_be16(bytes + 2); }
  void set_data_length(uint16_t n) { store_be16(bytes + 2, n); }
  uint32_t pid() const { return load_le32(bytes + 4); }
  void set_pid(uint32_t p) { store_le32(bytes + 4, p); }
  char* region() { return reinterpret_cast<char*>(bytes + 8); }
  const char* region() const { return reinterpret_cast<const char*>(bytes + 8); }
  uint8_t* data() { return bytes + kHeaderSize; }
  const uint8_t* data() const { return bytes + kHeaderSize; }
  char* at(size_t offset) { return reinterpret_cast<char*>(bytes + offset); }
  const char* at(size_t offset) const { return reinterpret_cast<const char*>(bytes + offset); }
};
static_assert(sizeof(DaemonRequest) == kRequestSize);

// A request as a message brings it: at most 272 bytes, the rest blank, and a region name
// padded with NULs the same name padded with blanks.
inline void read_request(const uint8_t* message, size_t length, DaemonRequest* r) {
  const size_t n = length < kRequestSize ? length : kRequestSize;
  std::memset(r->bytes, ' ', kRequestSize);
  std::memcpy(r->bytes, message, n);
  for (int i = 0; i < 8; ++i)
    if (r->region()[i] == '\0') r->region()[i] = ' ';
}

}  // namespace qrv::md
