// The conversation security of an ATTACH: its user must be defined in the target region, and
// a password (security 2) must match the user's stored form. Neither the password nor its
// transformed form is kept, traced or logged.
#pragma once

#include <cstdint>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/appc/appc_frames.h"

namespace qrv::appcd {

// 0 when the ATTACH's user may run in `region`; X'080F6051' when not; X'084C0000' when the
// region's definitions cannot be read. `record` is this process's configuration record.
uint32_t check_user(cfg::CfgBlock* block, const std::string& region, const appc::Attach& a);

}  // namespace qrv::appcd
