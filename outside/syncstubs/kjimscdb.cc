// A database participant for tests. KJIMSCDB_RESULT ("function:result,...") chooses the
// result at +4 per function (0 otherwise). Each call is logged as "KJIMSCDB <function>".
#include <cstdlib>
#include <cstring>
#include <string>

#include "outside/syncstubs/stub_log.h"
#include "platform/bytes/bytes.h"
#include "platform/common/export.h"
#include "task/qrvesync/participants.h"

// The outcome travels in the record's result field, while the return value is 0 in every case. The
// environment is read on each call, so a change applies from the next one.
QRV_EXPORT int32_t KJIMSCDB(qrv::DbParticipantRecord* r) {
  const uint16_t function = qrv::load_le16(r->function);
  qrv::stubs::log_line("KJIMSCDB " + std::to_string(function));
  uint16_t result = 0;
  if (const char* spec = std::getenv("KJIMSCDB_RESULT")) {
    std::string s(spec);
    size_t at = 0;
    // For function 3, "1:8,3:12" skips the first item and gives 12. The loop runs to the end, so
    // the last match wins, and items without a colon are ignored.
    while (at < s.size()) {
      size_t end = s.find(',', at);
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(at, end - at);
      size_t colon = item.find(':');
      if (colon != std::string::npos &&
          std::strtoul(item.substr(0, colon).c_str(), nullptr, 10) == function) {
        result = static_cast<uint16_t>(std::strtoul(item.substr(colon + 1).c_str(), nullptr, 10));
      }
      at = end + 1;
    }
  }
  qrv::store_le16(r->result, result);
  return 0;
}
