/*
 * Sorts peer messages by their lead bytes, vets the name in a connect request, and checks a routed
 * record's length prefix against the bytes received.
 */
#include "intercomm/qrvtqkn/peer_message.h"

#include <cctype>

namespace qrv::qkngw {

PeerKind classify(const uint8_t* m, uint32_t n) {
  // A bare FE FF pair is too short to be control, so it counts as data.
  if (n < 3 || m[0] != 0xFE || m[1] != 0xFF) return PeerKind::kData;
  switch (m[2]) {
    case 0xF3: return n >= kRequestLength ? PeerKind::kConnect : PeerKind::kShort;
    case 0xF4: return n >= kRequestLength ? PeerKind::kAccepted : PeerKind::kShort;
    case 0xF5: return n >= kRequestLength ? PeerKind::kRefused : PeerKind::kShort;
    case 0xFA: return n >= kDescriptionLength ? PeerKind::kDescription : PeerKind::kShort;
    case 0xFB: return PeerKind::kClose;
    case 0xFC: return PeerKind::kPoll;
    case 0xFD: return PeerKind::kReady;
    case 0xFF: return PeerKind::kEndOfInput;
    default: return PeerKind::kUnknownControl;
  }
}

// Takes no length, so the caller must guarantee 16 readable bytes.
int connect_name_length(const uint8_t* request) {
  int letters = 0;
  while (letters < 8 && std::isalnum(request[8 + letters])) ++letters;
  return letters;
}

uint8_t connect_reason(const uint8_t* request) {
  const int letters = connect_name_length(request);
  if (letters == 0) return 2;
  // Only space padding may follow the name: "AB C" gives 2.
  for (int i = 8 + letters; i < 16; ++i)
    if (request[i] != ' ') return 2;
  return request[4] > 32 ? 3 : 0;
}

bool routed_record_fits(const uint8_t* m, uint32_t n) {
  if (n < 4) return false;
  // Big-endian: 01 02 means 258; surplus bytes after the record are accepted.
  const uint32_t length = (uint32_t{m[0]} << 8) | m[1];
  return length >= 4 && length <= n;
}

}  // namespace qrv::qkngw
