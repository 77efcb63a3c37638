// KJ_TMP: the one service through which every process finds, adds, removes and browses the
// installed-resource entries; the function selects the table, the operation the action.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"
#include "global/records/tmp_records.h"

namespace qrv {

// The service entry: takes the lock, dispatches, gives the lock back; returns the unlock's
// code (8 when the process is not attached, with result 3).
int32_t tmp_service(TmpRequest* request);

// The dispatch alone, for callers that hold the lock already.
void tmp_dispatch(RegionArea* area, TmpRequest* request);

}  // namespace qrv
