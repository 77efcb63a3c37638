// QRV0SCRN(set-up block, request area, work area): creates the mapset store
// ZJDIR/files/sys/qrvsdfdb when it is missing, never replacing one: a recoverable indexed
// file whose records are a mapset name (8), a line number (32-bit big-endian) and one
// 80-column macro line. 0, or 12 when it cannot be created (the handler's line shown).
#include <cstdint>
#include <cstdio>
#include <string>

#include "outside/qrv0cfg/cfg_file.h"
#include "platform/common/export.h"
#include "platform/rfh/rfh.h"
#include "tools/common/sdf_store.h"

QRV_EXPORT int32_t QRV0SCRN(const char* /*setup*/, char* /*request*/, char* /*work*/) {
  using namespace qrv;
  const std::string zj = cfg::zjdir();
  if (zj.empty()) return 12;
  const std::string path = tools::sdf_store_path(zj);
  rfh::Attributes a;
  a.name = path.c_str();
  a.organisation = rfh::kIndexed;
  a.min_length = a.max_length = tools::kSdfRecordLength;
  a.prime = {0, tools::kSdfKeyLength, false};
  a.recoverable = true;
  if (rfh::create(&a) == 0 || (a.status[0] == '9' && a.status[1] == 'F')) return 0;
  std::printf("%s\n", a.message);
  std::fflush(stdout);
  return 12;
}
