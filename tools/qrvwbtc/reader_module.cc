// One reader module of the earlier product's tables: qrvpfcio (file table), qrvppcio
// (program table) or qrvpdcio (destination table), by the build's QRV_WBT_TABLE and
// QRV_WBT_ENTRY. Its state lives until the module is unloaded after "CL".
#include "platform/common/export.h"
#include "tools/qrvwbtc/wbt_reader.h"

namespace {
qrv::wbt::TableReader g_reader(qrv::wbt::Table::QRV_WBT_TABLE);
}

QRV_EXPORT int32_t QRV_WBT_ENTRY(qrv::wbt::InterfaceBlock* block, qrv::wbt::Request* request,
                                 char* /*start_key*/, uint8_t* entry) {
  g_reader.call(block, request, entry);
  return 0;
}
