// Participant requests between processes (function 14): send a copy to every connected task
// process, take one, answer it, collect the answers. The caller holds the lock.
#pragma once

#include "global/records/region_area.h"
#include "global/records/tmp_records.h"

namespace qrv::tmp {

void participant_service(RegionArea* area, TmpRequest* request);

// Whether a participant copy waits on the process's element chain.
bool participant_copy_waiting(const Pcb* pcb);

// A retiring process's collectors go (its element chain is being freed).
bool is_collector(const ElementHeader* e);

}  // namespace qrv::tmp
