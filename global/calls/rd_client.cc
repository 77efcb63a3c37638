#include "global/calls/rd_client.h"

#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"

namespace qrv::rd {

namespace {
constexpr const char* kModule = "qrverdio.dll";
}

uint8_t RdClient::call(uint8_t function) {
  cb_.function = function;
  store_be16(cb_.level, kRdLevel);
  int32_t rc = 0;
  LoadStatus st = call_by_name(kModule, &rc, area_, &cb_);
  if (!st.ok()) {
    load_error_ = st.text.empty() ? "qrverdio cannot be called" : st.text;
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
  if (open_) call(kClose);
  open_ = false;
  if (loaded_) loader().cancel(kModule);
  loaded_ = false;
}

}  // namespace qrv::rd
