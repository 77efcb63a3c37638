// The exec-side terminal module: a task process shows its own terminal. Its build of the
// global request services puts the screen engine in the place of a terminal front end for
// the conversation of the task with its in-process terminal side; everything that touches
// other processes (pairing, queues, storage, scheduling, tables, trace) takes the global
// lock and posts as the global request service always does.
#pragma once

#include <cstdint>
#include <memory>

#include "global/records/anchor.h"
#include "global/services.h"
#include "platform/screen/screen.h"

namespace qrv::exec {

// Opens the screen device when the terminal is first shown (at most 25 x 80).
using DeviceOpener = std::unique_ptr<ScreenDevice> (*)(bool double_byte);

// QRVE3270 / QRVE32DB: registration in the anchor (the entries given; there is no KJ_XPORT
// in this build, the anchor keeps the one it has) and the screen engine's settings.
int32_t register_module(GlobalRequestAnchor* anchor, const ServiceEntries& entries,
                        bool double_byte, DeviceOpener opener);

// KJ_GREQ of this build.
int32_t greq(GlobalRequestBlock* rb);

// The delay check: expiry of the timed schedule elements on the region-global schedule
// chain (+0xf0). Caller holds the global lock. True when an element went to a terminal.
bool delay_check(RegionArea* area, GlobalRequestAnchor* anchor);

// For tests: the device the module draws on (null before the first use), and a fresh state.
ScreenDevice* device();
void reset_for_test();

}  // namespace qrv::exec
