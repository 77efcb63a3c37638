// A recording qrvmsdf: appends the request's 226 characters, ZJREGN, ZJCPYSRC and ZJCBLGNT to
// "msdf_calls.txt" in the current directory and returns $MSDF_RESULT (0 when unset).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/common/export.h"

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "(unset)";
}
}  // namespace

QRV_EXPORT int32_t QRVMSDF(const char* /*control*/, const char* request, char* /*work*/) {
  std::ofstream("msdf_calls.txt", std::ios::app)
      << "[" << std::string(request, 226) << "] ZJREGN=" << env("ZJREGN")
      << " ZJCPYSRC=" << env("ZJCPYSRC") << " ZJCBLGNT=" << env("ZJCBLGNT") << "\n";
  const char* r = std::getenv("MSDF_RESULT");
  return r != nullptr ? std::atoi(r) : 0;
}
