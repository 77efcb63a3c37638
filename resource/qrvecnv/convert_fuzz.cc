// Fuzz target of the template walk: the input is a 2-byte data length, the data, and the
// rest as the template (addressing and direction from its first byte).
#include <cstdint>
#include <cstring>
#include <vector>

#include "resource/qrvecnv/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = in[0];
  size_t n = static_cast<size_t>(in[1] << 8 | in[2]) % 512;
  in += 3, size -= 3;
  if (n > size) n = size;
  std::vector<uint8_t> data(in, in + n);
  std::vector<uint8_t> tmpl(in + n, in + size);
  vosk_convert_request r{};
  r.data = data.data();
  vosk_set_be32(r.data_length, static_cast<uint32_t>(data.size()));
  r.template_area = tmpl.data();
  vosk_set_be32(r.template_length, static_cast<uint32_t>(tmpl.size()));
  r.addressing = (mode & 1) ? 2 : 0;
  r.direction = (mode & 2) ? 1 : 0;
  qrv::cnv::convert(r);
  return 0;
}
