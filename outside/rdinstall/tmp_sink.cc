#include "outside/rdinstall/tmp_sink.h"

#include <cstring>

namespace qrv::install {

uint8_t TmpSink::add(uint8_t function, const uint8_t* image, size_t length) {
  if (service_ == nullptr || image == nullptr || length == 0) return kTmpInvalidOperation;
  TmpRequest request;
  std::memset(&request, 0, sizeof request);
  // KJ_TMP takes the key from the image; it overwrites the image's element header in its
  // own copy, never in ours.
  request.entry = const_cast<uint8_t*>(image);
  request.operation = 1;
  request.function = function;
  service_(&request);
  return request.result;
}

}  // namespace qrv::install
