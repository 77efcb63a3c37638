// The entries of rfh.so.
#include "platform/common/export.h"
#include "platform/rfh/handler.h"

using qrv::rfh::Attributes;
using qrv::rfh::ControlBlock;

// Returns 1 when a file operation comes without a block; otherwise 0, with the outcome in the
// block's status.
QRV_EXPORT int32_t RFH(uint16_t operation, ControlBlock* cb) {
  return qrv::rfh::handler().call(operation, cb);
}

QRV_EXPORT int32_t RFH_STATUS() { return qrv::rfh::handler().status(); }

// Returns 0 when created, else 1 with status and message filled in.
QRV_EXPORT int32_t RFH_CREATE(Attributes* attributes) {
  return qrv::rfh::handler().create(attributes);
}

QRV_EXPORT int32_t RFH_UNIT(uint16_t operation, qrv::rfh::UnitRequest* request) {
  return qrv::rfh::handler().unit(operation, request);
}
