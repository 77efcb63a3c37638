// Fuzz target: a shipped request as the mirror receives it, decoded and answered into a
// buffer of its own size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "intercomm/qrvxmirr/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::mirror;
  const Request r = decode(data, size);
  std::vector<uint8_t> out(256);
  Reply reply(out.data(), out.size());
  if (r.kind == Kind::kFile) {
    reply.file(r.function, nullptr, 0);
    for (uint8_t t : {2, 4, 6, 8, 0x0C}) {
      const Span s = file_element(r, t);
      if (s.given) reply.element(t, s.data, s.length);
    }
  } else if (r.kind == Kind::kQueue || r.kind == Kind::kStart || r.kind == Kind::kCancel) {
    reply.short_header(0x0A08, 0, 0, 0);
    for (int i = 0; i < r.elements; ++i) reply.short_element(r.element[i].data, r.element[i].length);
    reply.body(r.data.data, r.data.length);
  }
  (void)reply.finish();
  return 0;
}
