// The frames of a conversation between two regions' APPC layers, each one TLS frame: a type
// byte, then the type's body.
//   ATTACH         partner LU (8, ASCII), sender's LU (8), mode (8, EBCDIC), sync level (1),
//                  security (1), user id (10, EBCDIC), password (10, EBCDIC), TP name (64)
//   ATTACH_REJECT  sense (4, big-endian)
//   DATA           indicator (1: 0 none, 1 turn, 2 deallocate), then the record
//   DEALLOC_ABEND  nothing
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv::appc {

enum class FrameType : uint8_t { kAttach = 1, kAttachReject = 2, kData = 3, kDeallocAbend = 4 };
enum class Indicator : uint8_t { kNone = 0, kTurn = 1, kDeallocate = 2 };

struct Attach {
  char partner_lu[8];
  char sender_lu[8];
  uint8_t mode[8];
  uint8_t sync_level;
  uint8_t security;
  uint8_t user_id[10];
  uint8_t password[10];
  uint8_t tp_name[64];
};
inline constexpr size_t kAttachBody = 8 + 8 + 8 + 1 + 1 + 10 + 10 + 64;

struct Frame {
  FrameType type = FrameType::kData;
  Attach attach{};                     // kAttach
  uint32_t sense = 0;                  // kAttachReject
  Indicator indicator = Indicator::kNone;  // kData
  std::string data;                    // kData: the record
};

std::string encode_attach(const Attach& a);
std::string encode_reject(uint32_t sense);
std::string encode_data(Indicator indicator, const void* data, size_t length);
std::string encode_abend();

// Decodes one frame's message; false (and `why`) for an unknown type, a wrong body length
// or an unknown indicator.
bool decode_frame(const void* message, size_t length, Frame* out, std::string* why);

}  // namespace qrv::appc
