// Recording doubles of qrv0scrn and qrvictlc: each appends what it was given to
// "psdfc_calls.txt" in the current directory and returns $PSDFC_RESULT (0 when unset).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/common/export.h"

namespace {

// Gives two lowercase digits a byte, high half first, so 0x4B becomes "4b". The cast to unsigned
// char keeps bytes above 0x7F from becoming negative indexes.
std::string hex(const char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[static_cast<unsigned char>(p[i]) >> 4];
    s += d[static_cast<unsigned char>(p[i]) & 15];
  }
  return s;
}

// True when n is 0. A NUL byte does not count as blank, so a zeroed area is reported as 0.
bool blank(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

int32_t result() {
  const char* r = std::getenv("PSDFC_RESULT");
  return r != nullptr ? std::atoi(r) : 0;
}

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

}  // namespace

QRV_EXPORT int32_t QRV0SCRN(const char* setup, char* request, char* work) {
  // The temporary stream opens in append mode and closes at the end of the statement, so the line
  // is written out before the function returns.
  std::ofstream("psdfc_calls.txt", std::ios::app)
      << "scrn setup=" << hex(setup, 72) << " request=" << blank(request, 2000)
      << " work=" << blank(work, 2000) << " cwd=" << cwd() << "\n";
  return result();
}

QRV_EXPORT int32_t QRVICTLC(const char* function, const char* control, char* request, char* work) {
  // The highest offset read is 835 + 8, so the caller's control block must hold at least 843
  // bytes. The fields are copied by width, since no terminator is looked for.
  std::ofstream("psdfc_calls.txt", std::ios::app)
      << "ictlc function=" << std::string(function, 3) << " code=" << std::string(control + 39, 2)
      << " names=" << std::string(control + 605, 72) << " sit=" << blank(control + 827, 8)
      << " group=" << blank(control + 835, 8) << " blank_before=" << blank(control, 39)
      << " request=" << blank(request, 2000) << " work=" << blank(work, 2000) << " cwd=" << cwd()
      << "\n";
  return result();
}
