/*
 * Builds the messages of a conversation and takes them apart again. Each encoder returns one whole
 * message, type byte first and without an outer length, and decode_frame expects the same form,
 * checking the length a type requires before it reads the body. Nothing is kept between calls.
 */
#include "platform/appc/appc_frames.h"

#include <cstring>

namespace qrv::appc {

std::string encode_attach(const Attach& a) {
  std::string m(1 + kAttachBody, '\0');
  m[0] = static_cast<char>(FrameType::kAttach);
  char* p = m.data() + 1;
  // `p` moves on with every put, so the order of the calls is the wire layout and must match the
  // gets in decode_frame. The widths add up to kAttachBody, 110 bytes.
  auto put = [&p](const void* src, size_t n) {
    std::memcpy(p, src, n);
    p += n;
  };
  put(a.partner_lu, 8);
  put(a.sender_lu, 8);
  put(a.mode, 8);
  put(&a.sync_level, 1);
  put(&a.security, 1);
  put(a.user_id, 10);
  put(a.password, 10);
  put(a.tp_name, 64);
  return m;
}

std::string encode_reject(uint32_t sense) {
  std::string m(5, '\0');
  m[0] = static_cast<char>(FrameType::kAttachReject);
  // High byte first: 0x080F6051 goes out as 08 0F 60 51.
  for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<char>(sense >> (24 - 8 * i));
  return m;
}

std::string encode_data(Indicator indicator, const void* data, size_t length) {
  std::string m(2 + length, '\0');
  m[0] = static_cast<char>(FrameType::kData);
  m[1] = static_cast<char>(indicator);
  // A message without a record is just its two leading bytes, and `data` may then be null.
  if (length != 0) std::memcpy(m.data() + 2, data, length);
  return m;
}

std::string encode_abend() { return std::string(1, static_cast<char>(FrameType::kDeallocAbend)); }

bool decode_frame(const void* message, size_t length, Frame* out, std::string* why) {
  const auto* p = static_cast<const uint8_t*>(message);
  if (length == 0) {
    *why = "empty frame";
    return false;
  }
  *out = Frame{};
  switch (p[0]) {
    case static_cast<uint8_t>(FrameType::kAttach): {
      // The break leads to the "bad frame" message after the switch.
      if (length != 1 + kAttachBody) break;
      Attach& a = out->attach;
      const uint8_t* q = p + 1;
      auto get = [&q](void* dst, size_t n) {
        std::memcpy(dst, q, n);
        q += n;
      };
      get(a.partner_lu, 8);
      get(a.sender_lu, 8);
      get(a.mode, 8);
      get(&a.sync_level, 1);
      get(&a.security, 1);
      get(a.user_id, 10);
      get(a.password, 10);
      get(a.tp_name, 64);
      out->type = FrameType::kAttach;
      return true;
    }
    case static_cast<uint8_t>(FrameType::kAttachReject):
      if (length != 5) break;
      out->type = FrameType::kAttachReject;
      out->sense = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
      return true;
    case static_cast<uint8_t>(FrameType::kData):
      // The length is tested first so that p[1] exists. An indicator of 7 is refused, the highest
      // being 2.
      if (length < 2 || p[1] > static_cast<uint8_t>(Indicator::kDeallocate)) break;
      out->type = FrameType::kData;
      out->indicator = static_cast<Indicator>(p[1]);
      out->data.assign(reinterpret_cast<const char*>(p + 2), length - 2);
      return true;
    case static_cast<uint8_t>(FrameType::kDeallocAbend):
      if (length != 1) break;
      out->type = FrameType::kDeallocAbend;
      return true;
    default:
      *why = "unknown frame type " + std::to_string(p[0]);
      return false;
  }
  *why = "bad frame of type " + std::to_string(p[0]) + " and " + std::to_string(length) + " bytes";
  return false;
}

}  // namespace qrv::appc
