/*
 * Passes requests to modules called by name. RdClient::call() records in two flags whether a file
 * is open and whether the module was reached, and finish() undoes just that; transform_password()
 * keeps no state between calls.
 */
#include "global/calls/rd_client.h"

#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"

namespace qrv::rd {

namespace {
constexpr const char* kModule = "qrverdio.dll";
}

bool transform_password(const uint8_t user[8], const uint8_t password[8], uint8_t out[8]) {
  CryptBlock b{};
  store_be16(b.function, 1);
  std::memcpy(b.user_id, user, 8);
  std::memcpy(b.password, password, 8);
  int32_t rc = -1;
  const bool ok = call_by_name("qrvucryp", &rc, &b).ok() && load_be16(b.result) == 0;
  if (ok) std::memcpy(out, b.stored, 8);
  // The block holds the password as entered; writing through volatile keeps the compiler from
  // dropping stores to a dying local.
  volatile uint8_t* w = reinterpret_cast<volatile uint8_t*>(&b);
  for (size_t i = 0; i < sizeof b; ++i) w[i] = 0;
  return ok;
}

uint8_t RdClient::call(uint8_t function) {
  cb_.function = function;
  store_be16(cb_.level, kRdLevel);
  int32_t rc = 0;
  LoadStatus st = call_by_name(kModule, &rc, area_, &cb_);
  if (!st.ok()) {
    load_error_ = st.text.empty() ? "qrverdio cannot be called" : st.text;
    // The control block's status bytes keep their earlier value here.
    cb_.result = kFailed;
    return kFailed;
  }
  loaded_ = true;
  if (cb_.result == kDone) {
    if (function == kOpenUpdate || function == kOpenRead || function == kCreateFile) open_ = true;
    if (function == kClose) open_ = false;
  }
  if (function == kClose) open_ = false;  // a failed close leaves nothing to close again
  return cb_.result;
}

void RdClient::finish() {
  // Close comes before cancel because call() reaches the module again and sets loaded_.
  if (open_) call(kClose);
  open_ = false;
  if (loaded_) loader().cancel(kModule);
  loaded_ = false;
}

}  // namespace qrv::rd
