// QRVGREQI(anchor): maps the region shared area whose key is at anchor +8 at its base and
// fills anchor +0x18 (the area), +0x24 (the key) and +0x28 (the bytes this attach mapped; 0
// when the process had the area mapped already). Refuses, leaving the anchor as it was and
// nothing mapped: 2 no region for the key, or it has ended, or its region-global process no
// longer lives; 5 access refused; 8 the address range is in use; 13 not a region area of
// this layout.
#include <cstring>
#include <fstream>
#include <string>

#include "global/records/anchor.h"
#include "global/process_state.h"
#include "platform/common/export.h"
#include "platform/segment/segment.h"

using namespace qrv;

namespace {

constexpr int32_t kNoRegion = 2;
constexpr int32_t kAccessRefused = 5;
constexpr int32_t kAddressInUse = 8;
constexpr int32_t kNotRegionArea = 13;

int32_t attach_code(uint16_t seg_rc) {
  switch (seg_rc) {
    case kSegAccessDenied: return kAccessRefused;
    case kSegAddressInUse:
    case kSegNoMemory: return kAddressInUse;
    case kSegBadDescriptor: return kNotRegionArea;
    default: return kNoRegion;
  }
}

// Whether this process maps the object of `key` already (inherited, or mapped by another
// part of the process).
bool mapped_already(uint32_t key) {
  const std::string name = "/dev/shm" + segment_name(key);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) {
      return true;
    }
  }
  return false;
}

// Checks a mapped area: 0 when it is a live region of this layout.
int32_t check_area(const RegionArea* area, uint32_t size) {
  if (size < sizeof(RegionArea) ||
      std::memcmp(area->magic, kAreaMagic, sizeof kAreaMagic) != 0 ||
      area->layout_version.get() != kAreaLayoutVersion) {
    return kNotRegionArea;
  }
  if (area->region_state == kStateEnded) return kNoRegion;
  const uint32_t base = area_address(area);
  const uint32_t pcb = area->region_global.raw();
  if (pcb < base || pcb - base > size - sizeof(Pcb)) return kNoRegion;
  return pcb_owner_runs(from_area_address<Pcb>(pcb)) ? 0 : kNoRegion;
}

}  // namespace

QRV_EXPORT int32_t QRVGREQI(GlobalRequestAnchor* anchor) {
  const uint32_t key = anchor->key;
  const bool already = key != 0 && mapped_already(key);
  Segment seg;
  uint16_t seg_rc = segment_service().attach(key, &seg, nullptr);
  if (seg_rc != kSegOk) return attach_code(seg_rc);
  const auto* area = static_cast<const RegionArea*>(seg.base);
  int32_t rc = seg.version == kAreaLayoutVersion ? check_area(area, seg.size) : kNotRegionArea;
  if (rc != 0) {
    segment_service().detach(key);
    return rc;
  }
  // The mapping outlives this module: qrvgreqt unmaps it.
  anchor->area = static_cast<RegionArea*>(seg.base);
  anchor->handle1 = key;
  anchor->handle2 = already ? 0 : seg.size;
  return 0;
}
