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

}  // namespace qrv
