// qrvtprnt: prints the screen by appending it as text to "qrvtprnt.prt" in the ZJDIR
// directory: one line per screen row, control bytes as blanks, then a form-feed line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bytes/bytes.h"
#include "platform/common/export.h"

// QRVTPRNT(anchor, characters, size BE, columns BE): 0, or the error number.
QRV_EXPORT int32_t QRVTPRNT(void* anchor, const uint8_t* characters, const uint8_t* size_be,
                            const uint8_t* columns_be) {
  (void)anchor;
  const char* dir = std::getenv("ZJDIR");
  if (dir == nullptr || *dir == '\0') return EINVAL;
  uint16_t size = qrv::load_be16(size_be);
  uint16_t columns = qrv::load_be16(columns_be);
  if (columns == 0) return EINVAL;
  std::string path = std::string(dir) + "/qrvtprnt.prt";
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return errno != 0 ? errno : EIO;
  std::string text;
  text.reserve(size + size / columns + 4);
  for (uint16_t p = 0; p < size; ++p) {
    uint8_t b = characters[p];
    text.push_back(b < 0x20 ? ' ' : static_cast<char>(b));
    if ((p + 1) % columns == 0 || p + 1 == size) text.push_back('\n');
  }
  text += "\f\n";
  int rc = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) rc = errno != 0 ? errno : EIO;
  if (std::fclose(f) != 0 && rc == 0) rc = errno != 0 ? errno : EIO;
  return rc;
}
