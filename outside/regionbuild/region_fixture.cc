#include "outside/regionbuild/region_fixture.h"

#include "global/lock.h"

namespace qrv {

RegionFixture::RegionFixture(RegionParameters params, bool keep_lock) {
  anchor_.rc_area = &rc_area_;
  rc_ = build_region(params, platform_os_calls(), &anchor_, &block_, &region_, &error_);
  if (rc_ == 0 && !keep_lock) unlock_area();
}

RegionFixture::~RegionFixture() { teardown(); }

void RegionFixture::teardown() { teardown_region(&region_); }

std::vector<TraceEntry> trace_entries(const RegionArea* area, uint8_t type, uint8_t point) {
  std::vector<TraceEntry> found;
  const TraceTable* t = area->trace_table.get();
  for (uint16_t n = 1; n < t->next.get() && n <= kTraceSlots; ++n) {
    if (t->slots[n - 1].type == type && t->slots[n - 1].point == point) found.push_back(t->slots[n - 1]);
  }
  return found;
}

}  // namespace qrv
