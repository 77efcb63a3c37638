// Fuzz target: the gateway's reading of peer messages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "intercomm/qrvtqkn/peer_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The gateway's receive buffer holds at most 40,000 bytes; the copy makes its end exact.
  std::vector<uint8_t> m(data, data + (size > 40000 ? 40000 : size));
  const auto n = static_cast<uint32_t>(m.size());
  using qrv::qkngw::PeerKind;
  PeerKind kind = qrv::qkngw::classify(m.data(), n);
  if (kind == PeerKind::kConnect || kind == PeerKind::kAccepted || kind == PeerKind::kRefused) {
    if (qrv::qkngw::connect_reason(m.data()) == 0 && qrv::qkngw::connect_name_length(m.data()) == 0) __builtin_trap();
  }
  if (kind == PeerKind::kData && qrv::qkngw::routed_record_fits(m.data(), n)) {
    const uint32_t length = (uint32_t{m[0]} << 8) | m[1];
    volatile uint8_t last = m[length - 1];
    (void)last;
  }
  return 0;
}
