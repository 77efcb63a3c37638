// Sessions of partner connections: function 11 operation 5 (bind an accepted conversation),
// function 12 operations 5 and X'0F' (allocate a session to a partner system, give it
// back). The caller holds the lock.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"
#include "global/records/tmp_records.h"

namespace qrv::tmp {

void accept_session(RegionArea* area, TmpRequest* request);    // function 11, operation 5
void allocate_session(RegionArea* area, TmpRequest* request);  // function 12, operation 5
void give_back_session(RegionArea* area, TmpRequest* request); // function 12, operation X'0F'

// A session's owner is gone or gives it back: owner fields cleared, the first process that
// waits for a session of its connection posted.
void release_session(RegionArea* area, SessionEntry* session);

// Gives back every session whose owner is `pid`.
void sessions_retire(RegionArea* area, uint32_t pid);

// What happens to the messages left on a session given back (by its owner, or for an owner
// that died: `dead`): set by the global request service, which schedules a queued attach.
// Without a handler the messages stay.
using LeftMessagesFn = void (*)(RegionArea* area, SessionEntry* session, bool dead);
void set_left_messages_handler(LeftMessagesFn handler);

}  // namespace qrv::tmp
