// QRVECNV: data conversion, called by name with a conversion request (api/vosk_convert.h).
#include "platform/common/export.h"
#include "resource/qrvecnv/convert.h"

QRV_EXPORT int32_t QRVECNV(vosk_convert_request* request) {
  return request != nullptr ? qrv::cnv::convert(*request) : 0;
}
