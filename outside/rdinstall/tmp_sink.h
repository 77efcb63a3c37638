// The install step's entries into a region: each image is added with KJ_TMP operation 1
// through the service entry it is given (the anchor's KJ_TMP, or the table routines a
// region program carries itself).
#pragma once

#include <cstdint>

#include "global/records/tmp_request.h"
#include "outside/rdinstall/rdinstall.h"

namespace qrv::install {

class TmpSink : public EntrySink {
 public:
  using Service = int32_t (*)(TmpRequest* request);
  explicit TmpSink(Service service) : service_(service) {}

  uint8_t add(uint8_t function, const uint8_t* image, size_t length) override;

 private:
  Service service_;
};

}  // namespace qrv::install
