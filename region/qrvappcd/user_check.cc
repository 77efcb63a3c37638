/*
 * Answers one ATTACH by converting its user from EBCDIC, setting up the target region and looking
 * the user up there. The region's name is written into the shared configuration record, so calls
 * must not overlap.
 */
#include "region/qrvappcd/user_check.h"

#include <openssl/crypto.h>

#include <cstring>

#include "global/calls/rd_client.h"
#include "platform/appc/appc.h"
#include "platform/codeset/codeset.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/setup.h"

namespace qrv::appcd {
namespace {

bool blank8(const uint8_t* p) {
  for (int i = 0; i < 8; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  return true;
}

}  // namespace

uint32_t check_user(cfg::CfgBlock* block, const std::string& region, const appc::Attach& a) {
  uint8_t user[8];
  ebcdic_to_latin1(a.user_id, user, 8);
  // Without a user only security 0 passes, and no region is set up.
  if (blank8(user)) return a.security == 0 ? 0 : appc::kSenseSecurity;

  cfg::CfgRecord* record = block->record;
  std::string name = region.substr(0, 8);
  name.resize(8, ' ');
  std::memcpy(record->region_name, name.data(), 8);
  if (skel::region_environment_setup(record) != 0 || !area::cfg_ok(cfg::kCfgGetR, block) ||
      skel::region_directory_setup(record) != 0)
    return appc::kSenseTpNotAvailable;

  rd::RdClient rd;
  rd::RdKey key = rd::make_key("", rd::kUser, std::string_view(reinterpret_cast<char*>(user), 8));
  std::memset(key.bytes, 0, 8);
  if (rd.call(rd::kOpenRead) != rd::kDone) return appc::kSenseTpNotAvailable;
  if (rd.call(rd::kReadKey, key) != rd::kDone) return appc::kSenseSecurity;
  const auto& rec = rd::as<rd::UserRec>(rd.area());
  // Short of security 2, being defined is enough.
  if (a.security != 2) return 0;

  uint8_t password[8], stored[8] = {};
  ebcdic_to_latin1(a.password, password, 8);
  bool ok;
  if (blank8(password)) {
    ok = blank8(rec.password);  // no password given: the user must have none
  } else {
    ok = rd::transform_password(user, password, stored);
    // Differences of all eight bytes are gathered before the verdict, so the loop's length does
    // not tell where the first mismatch lies.
    uint8_t diff = 0;
    for (int i = 0; i < 8; ++i) diff |= static_cast<uint8_t>(stored[i] ^ rec.password[i]);
    ok = ok && diff == 0;
  }
  OPENSSL_cleanse(password, sizeof password);
  OPENSSL_cleanse(stored, sizeof stored);
  return ok ? 0 : appc::kSenseSecurity;
}

}  // namespace qrv::appcd
