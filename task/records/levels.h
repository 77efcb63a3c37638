// The template block (the handler state every program starts with) and the task's base
// level, which no delivered module builds: the initialiser makes both with these routines.
#pragma once

#include "api/vosk.h"
#include "task/records/exec_vector.h"
#include "task/records/program_level.h"

namespace qrv {

// The template: condition slot r + 1 is 1 (default action: abend unless ERROR is handled)
// when the condition table's entry for EIBRESP r (0 to 98) has an abend code or there is no
// entry for r, and 0 when the entry has none (NORMAL, NOSTG, ENQBUSY ...); slot 100
// (NOTPOSS) 0; attention slots 0, no abend exit, every other field zero.
void build_template(ProgramLevel* level);

// The base level of a task: depth 0, call depth 0, its own logical level, `base_record` (the
// task base record) as control record, no previous level, name 8 blanks, ASCII, second
// mode bit 1, handlers from the template.
void build_base(ProgramLevel* base, const ProgramLevel& templ, vosk_control* base_record);

// The vector's program stack at task start: +0x14 and +0x18 the base; the base's record and
// the kept-storage directory start afresh (copies of a previous task are forgotten).
void reset_stack(ExecVector* v, ProgramLevel* base);
void reset_kept_storage(ExecVector* v);

}  // namespace qrv
