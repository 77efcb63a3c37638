/*
 * Fills the template level from the condition table, makes the base level a copy of it with its
 * own links and record, and starts the vector's stack and kept-storage directory afresh.
 */
#include "task/records/levels.h"

#include <cstring>

#include "task/records/conditions.h"

namespace qrv {

void build_template(ProgramLevel* level) {
  std::memset(level, 0, sizeof *level);
  for (uint32_t r = 0; r <= 98; ++r) {
    const Condition* c = find_condition(r);
    const bool abends = c == nullptr || std::memcmp(c->abend, "    ", 4) != 0;
    // EIBRESP 13 has the code AEIM, so slot 14 gets 1; EIBRESP 0 has a blank code, so slot 1 gets
    // 0.
    level->set_condition_slot(static_cast<int>(r) + 1, abends ? 1 : 0);
  }
  level->set_condition_slot(kNotpossSlot, 0);
}

void build_base(ProgramLevel* base, const ProgramLevel& templ, vosk_control* base_record) {
  // The copy stops before module, which is therefore set by hand; it must come first, as it would
  // overwrite the fields set below.
  std::memcpy(static_cast<void*>(base), &templ, kLevelCopyLength);
  base->previous = nullptr;
  base->pushed = nullptr;
  base->control = base_record;
  base->working_storage = nullptr;
  base->kept = nullptr;
  base->saves = nullptr;
  base->logical = base;
  std::memset(base->name, ' ', sizeof base->name);
  base->depth = 0;
  base->call_depth = 0;
  base->ebcdic = 0;
  base->mode2 = 1;
  base->module = nullptr;
}

void reset_stack(ExecVector* v, ProgramLevel* base) {
  base->pushed = nullptr;
  base->kept = nullptr;
  base->saves = nullptr;
  v->logical = base;
  v->top = base;
  v->ebcdic = 0;
  v->mode2 = 1;
}

void reset_kept_storage(ExecVector* v) {
  v->directory_offset = 0;
  v->directory_entries = 0;
  v->data_next = 0;
}

}  // namespace qrv
