// Feeds bytes to the APPC frame reader as a peer's TLS stream would: frames taken off the
// stream, each decoded; a decoded frame must encode back to the same message, and an
// ATTACH's program name reads as the attach manager takes it (at most 64 characters, no
// trailing blank).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/appc/appc_frames.h"
#include "platform/appc/appc_handover.h"
#include "platform/tlspsk/tls_psk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    size_t length = 0;
    std::string why;
    if (qrv::tls::frame_length(in, &length, &why) != 0) break;
    std::string message = in.substr(4, length);
    in.erase(0, length + 4);
    qrv::appc::Frame f;
    if (!qrv::appc::decode_frame(message.data(), length, &f, &why)) continue;
    std::string again;
    switch (f.type) {
      case qrv::appc::FrameType::kAttach: {
        again = qrv::appc::encode_attach(f.attach);
        std::string tp = qrv::appc::tp_name_text(f.attach.tp_name);
        if (tp.size() > 64 || (!tp.empty() && tp.back() == ' ')) std::abort();
        break;
      }
      case qrv::appc::FrameType::kAttachReject: again = qrv::appc::encode_reject(f.sense); break;
      case qrv::appc::FrameType::kData:
        again = qrv::appc::encode_data(f.indicator, f.data.data(), f.data.size());
        break;
      case qrv::appc::FrameType::kDeallocAbend: again = qrv::appc::encode_abend(); break;
    }
    if (again != message.substr(0, length)) std::abort();
  }
  return 0;
}
