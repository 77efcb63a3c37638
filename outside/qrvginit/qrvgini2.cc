// QRVGINI2(anchor, block): completes the region qrvginit built: the region-global process's
// control block and request block, the region's definitions installed from the table its
// start names, the area published. Returns holding the global lock; block +0x1c is 0 when
// the region is ready. An install that fails leaves a non-zero response and its message.
#include <cstring>
#include <string>

#include "global/lock.h"
#include "global/process_state.h"
#include "global/tmp/tmp_service.h"
#include "outside/qrvginit/build_steps.h"
#include "outside/rdinstall/tmp_sink.h"
#include "platform/common/export.h"

using namespace qrv;

namespace {

constexpr uint8_t kResponseFailed = 1;

}  // namespace

QRV_EXPORT int32_t QRVGINI2(GlobalRequestAnchor* anchor, GlobalRequestBlock* block) {
  block->response = 0;
  begin_process_state(anchor->area, anchor, platform_os_calls());
  if (lock_area() != 0) {
    block->response = kResponseFailed;
    return 1;
  }
  BuiltRegion region;
  region.key = anchor->handle1;
  region.area = anchor->area;
  region.size = anchor->handle2;
  cfg::CfgRecord* record = ginit::region_record();
  // Each module has its own loader: the message file is read again for this one.
  skel::Messages messages("SI");
  messages.load();
  messages.open();
  std::string error;
  int32_t rc = add_region_global(&region, anchor, block, &error);
  if (rc != kBuildOk) {
    ginit::report_failure(messages, record, error);
    block->response = kResponseFailed;
    return rc;
  }
  install::InstallRequest request;
  request.sit_name = ginit::sit_name(record);
  request.local_sysid = std::string(region.area->system_id, 4);
  install::TmpSink sink(&tmp_service);
  install::InstallResult result = install::install_definitions(request, sink);
  if (!result.ok) {
    ginit::report_failure(messages, record, result.messages.empty() ? "install failed" : result.messages.back());
    block->response = kResponseFailed;
    return 2;
  }
  publish_region(&region);
  return 0;
}
