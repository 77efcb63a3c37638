// The region shared area as the region programs that do not use the global request service
// reach it: attach by key, the global lock, posts and trace entries. Thin forms over the
// global request service's routines, which keep the lock depth, the trace table's bounds and
// the dump before the table wraps.
#pragma once

#include <cstdint>
#include <string>

#include "global/records/anchor.h"
#include "global/process_state.h"
#include "global/records/region_area.h"

namespace qrv::area {

// Attaches to the region whose key is `key`, through qrvgreqi: 0 with anchor +0x18 set and
// the process's service state on the area, or -1 (key 0, no such object, not a region area,
// region state 6, its region-global process gone, or the base address taken) with *error
// saying which. The anchor is filled as a program without the global request service fills
// it: cleared, X'D0', length 188, +0x08 the key, +0x0c `rc_area`.
int32_t attach(uint32_t key, GlobalRequestAnchor* anchor, uint32_t* rc_area, const OsCalls& os,
               std::string* error);

// Starts work on an area this process got another way (the region builder).
void adopt(GlobalRequestAnchor* anchor, const OsCalls& os, bool holds_lock);

// Takes the global lock, waiting for ever; "Lock" traced with the request switch on. A
// failure keeps the code in the return-code area and traces "LkEr" (kind 9).
uint32_t lock();
// Gives it back; a second unlock traces "ErrorFlg" and changes nothing.
uint32_t unlock();
// Clears the wait semaphore of process `pid`.
uint32_t post(LE32* sem, uint32_t pid);
uint32_t post(Pcb* pcb);

// Sets the region state and posts every connected process (the lock held).
void change_state(RegionArea* area, uint8_t state);
// Whether the process holds the lock ("l").
bool locked();

// A trace entry (kind X'80' added when written without the lock).
uint32_t trace(uint8_t type, uint8_t point, uint8_t kind, const void* ab8);
uint32_t trace(uint8_t type, uint8_t point, uint8_t kind, uint32_t a, uint32_t b);
uint32_t trace_text(uint8_t type, uint8_t point, uint8_t kind, const char* text8);

// The task-number field of the entries this process writes from now on.
void set_trace_task_number(uint32_t number);

RegionArea* current();

}  // namespace qrv::area
