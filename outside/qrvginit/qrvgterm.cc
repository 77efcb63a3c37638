// QRVGTERM(anchor): removes the region shared area: the object is unlinked, this process's
// mapping ends and the region configuration's key is set to 0. Returns 0.
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "global/records/anchor.h"
#include "outside/qrvginit/build_steps.h"
#include "platform/common/export.h"
#include "platform/segment/segment.h"

using namespace qrv;

namespace {

// Unmaps every range of this process that maps the object of `key`.
void unmap_object(uint32_t key) {
  const std::string name = "/dev/shm" + segment_name(key);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() < name.size() || line.compare(line.size() - name.size(), name.size(), name) != 0)
      continue;
    uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && end > start)
      ::munmap(reinterpret_cast<void*>(start), end - start);
  }
}

}  // namespace

QRV_EXPORT int32_t QRVGTERM(GlobalRequestAnchor* anchor) {
  const uint32_t key = anchor->handle1 != 0 ? anchor->handle1 : anchor->key;
  if (key != 0) {
    (void)segment_service().remove(key, nullptr);
    unmap_object(key);
  }
  anchor->area = nullptr;
  cfg::CfgBlock block;
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &block);
  if (block.record != nullptr && block.record->shm_key == key) {
    block.record->shm_key = 0;
    (void)ginit::cfg_call(cfg::kCfgPutR, &block);
  }
  return 0;
}
