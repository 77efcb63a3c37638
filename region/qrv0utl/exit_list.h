// The process's exit list: routines run, in the order they were added, when the process
// ends normally (return from main or exit). A process ended by a signal runs none.
#pragma once

#include <cstdint>

#include "global/calls/qrv0utl.h"

namespace qrv::utl {

// DosExitList. Function (low byte of `function`): 1 adds `routine` (once; adding it again
// changes nothing), 2 removes it, 3 is what a routine calls when it is done and answers 0.
// 0 on success; kUtlInvalidParameter for a null routine or one not in the list on removal;
// kUtlInvalidFunction for any other function.
int32_t exit_list(uint16_t function, ExitRoutine routine);

// Runs and empties the list, each routine with cause 0 (normal end). Marks the process as
// in exit processing first, so that a routine's lock request and clear release the global
// lock completely. Called at normal end; tests may call it directly.
void run_exit_list();

}  // namespace qrv::utl
