// QRVGINIT(anchor, return-code area, machine name): builds the region shared area of this
// process's region from its system initialisation table and publishes its key in the
// region configuration. Returns 0 with anchor +0x18 the area, +0x24 its key and +0x28 its
// size, the machine name filled; otherwise SI1860 with the cause, non-zero, nothing left.
#include <unistd.h>

#include <cstring>
#include <string>

#include "global/lock.h"
#include "global/process_state.h"
#include "outside/qrvginit/build_steps.h"
#include "resource/queues/queue_files.h"
#include "platform/common/export.h"
#include "platform/segment/segment.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

skel::Messages g_messages("SI");
cfg::CfgBlock g_cfg;

int32_t fail(cfg::CfgRecord* record, int32_t rc, const std::string& cause) {
  ginit::report_failure(g_messages, record, cause);
  return rc == 0 ? 1 : rc;
}

}  // namespace

QRV_EXPORT int32_t QRVGINIT(GlobalRequestAnchor* anchor, uint32_t* rc_area, char* machine) {
  int32_t setup = skel::startup_setup();
  g_messages.load();
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &g_cfg);
  g_messages.open();
  cfg::CfgRecord* record = g_cfg.record;
  if (setup != 0) return fail(record, setup, "start-up set-up failed");
  if (record == nullptr) return fail(record, 1, "no configuration record");
  if (!ginit::cfg_call(cfg::kCfgGetG, &g_cfg)) return fail(record, 6, "global configuration unreadable");
  if (int32_t s = skel::region_environment_setup(record); s != 0)
    return fail(record, s, "region environment set-up failed");
  if (!ginit::cfg_call(cfg::kCfgGetR, &g_cfg)) return fail(record, 7, "region configuration unreadable");
  if (int32_t s = skel::region_directory_setup(record); s != 0)
    return fail(record, s, "region-directory set-up failed");

  rd::SitParams sit;
  std::string error;
  if (!ginit::read_sit(ginit::sit_name(record), &sit, &error)) return fail(record, 2, error);
  for (const std::string& name : sit.queue_files) {
    if (!ginit::safe_file_name(name)) return fail(record, 2, "queue file name " + name + " leaves the files directory");
  }
  if (std::string refusal = ginit::database_refusal(sit); !refusal.empty()) return fail(record, 2, refusal);

  // A region left under the recorded key: gone when its creator is dead, else it runs.
  if (record->shm_key != 0) {
    bool removed = false;
    uint16_t s = segment_service().remove_if_stale(record->shm_key, &removed, nullptr);
    if (s == kSegOk && !removed) return fail(record, kBuildRegionLives, "the region is running already");
  }

  // The queue files belong to the region and outlive it: made when missing, else checked.
  if (!queues::ensure_queue_files(skel::env_path("ZJRFDIR"), sit.queue_files, &error)) {
    return fail(record, 2, error);
  }

  RegionParameters params = ginit::region_parameters(sit, record);
  BuiltRegion region;
  std::memset(static_cast<void*>(anchor), 0, sizeof *anchor);
  anchor->rc_area = rc_area;
  rc = init_region(params, platform_os_calls(), anchor, &region, &error);
  if (rc != kBuildOk) return fail(record, rc, error);
  if (!ginit::set_area_fields(region.area, sit, skel::env_path("ZJRFDIR"))) {
    teardown_region(&region);
    return fail(record, kBuildNoStorage, "no region storage for the queue-file block");
  }
  record->shm_key = region.key;
  if (!ginit::cfg_call(cfg::kCfgPutR, &g_cfg)) {
    record->shm_key = 0;
    teardown_region(&region);
    return fail(record, 7, "the region configuration cannot be written");
  }
  anchor->key = region.key;
  anchor->handle1 = region.key;
  anchor->handle2 = region.size;
  // qrvgini2 takes the lock again.
  while (process_state().holds_lock() && release_global_lock() == 0) {
  }
  end_process_state();

  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  std::memset(machine, ' ', 30);
  std::memcpy(machine, host, strnlen(host, 30));
  return 0;
}
