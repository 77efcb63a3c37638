// The program and task control commands of qrvepctc: KJXKCPAP's routines and KJXKCPIN.
#pragma once

#include "global/records/tmp_records.h"
#include "task/records/command_frame.h"

namespace qrv {

// The load fields of an installed program definition.
inline uint32_t image_address(const ProgramEntry* p) { return load_le32(p->reserved_14); }
inline void set_image_address(ProgramEntry* p, uint32_t a) { store_le32(p->reserved_14, a); }
inline uint16_t use_count(const ProgramEntry* p) { return load_be16(p->reserved_1a); }
inline void set_use_count(ProgramEntry* p, uint16_t n) { store_be16(p->reserved_1a, n); }
inline uint8_t load_state(const ProgramEntry* p) { return p->reserved_1f; }
inline void set_load_state(ProgramEntry* p, uint8_t s) { p->reserved_1f = s; }
inline uint32_t module_length(const ProgramEntry* p) {
  return load_be32(p->remote_or_group);
}
inline void set_module_length(ProgramEntry* p, uint32_t n) { store_be32(p->remote_or_group, n); }

inline constexpr uint8_t kNotLoaded = 0;
inline constexpr uint8_t kLoaded = 1;
inline constexpr uint8_t kHeld = 2;

// Program control (return, transfer, link, internal call and return, page hand-off).
void return_command(Command& c);      // X'0E08'
void transfer_command(Command& c);    // X'0E04'
void link_command(Command& c);        // X'0E02'
void call_command(Command& c);        // X'0EF2'
void internal_return(Command& c);     // X'0EF8'
void page_handoff(Command& c);        // X'1808'

// Load, release, enqueue, dequeue, suspend, no operation.
void load_command(Command& c);        // X'0E06'
void release_command(Command& c);     // X'0E0A'
void enqueue_command(Command& c);     // X'1204', X'1206'
void suspend_command(Command& c);     // X'1208'
void noop_command(Command& c);        // X'5E06'

// The program lookup of KJXPCPVR (function 4) for the name at vector +0x18c: the
// definition, or null.
ProgramEntry* lookup_definition(ExecVector& v);

// The name of argument 1 in ASCII into `name`; false (PGMIDERR 3) when it cannot become
// part of a path. With `resource` the EIB's resource name gets the name as given.
bool program_argument(Command& c, char name[8], bool resource);

}  // namespace qrv
