// The terminal table (function 6): terminals, partner connections and their sessions, with
// the connection list and the name indexes of functions 10 and 11. The caller holds the lock.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"
#include "global/records/tmp_records.h"

namespace qrv::tmp {

// Terminal lookup: the entry with this 4-character id, or null (the routine the region
// programs carry).
TerminalEntry* terminal_lookup(RegionArea* area, const char* id4);

void terminal_add(RegionArea* area, TmpRequest* request);
void terminal_delete(RegionArea* area, TmpRequest* request);
void terminal_rechain(RegionArea* area, TmpRequest* request);

// Makes a connection's sessions (its +0x52 of them, at least one when `at_least_one`):
// kTmpDone, or kTmpNoStorage / kTmpNoStorage after 999 names taken, nothing added then.
uint8_t make_sessions(RegionArea* area, ConnectionEntry* connection, bool at_least_one);

}  // namespace qrv::tmp
