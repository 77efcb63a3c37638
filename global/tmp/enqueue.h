// Resource enqueue (function 9) and what a retiring process gives back. The caller holds
// the lock.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"
#include "global/records/tmp_records.h"

namespace qrv::tmp {

void enqueue_service(RegionArea* area, TmpRequest* request);

// A process is gone: the resources whose owner is `sem` pass to their next waiter, its own
// waiter blocks go.
void enqueue_retire(RegionArea* area, const LE32* sem);

}  // namespace qrv::tmp
