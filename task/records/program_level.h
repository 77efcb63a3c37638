// The program level block: one per program invocation of the running task, in task storage
// of class X'C4', linked towards the task's base block (depth 0). A handler save element has
// the same shape. Native struct: the fields in their order and widths, pointers native.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/vosk.h"
#include "global/records/region_area.h"

namespace qrv {

inline constexpr uint8_t kClassLevel = 0xC4;      // program level block, handler save element
inline constexpr uint8_t kClassLinkage = 0xCF;    // program linkage area

inline constexpr int kAttentionSlots = 34;
inline constexpr int kConditionSlots = 100;
inline constexpr int kErrorSlot = 2;              // condition slot of ERROR (EIBRESP 1)
inline constexpr int kNotpossSlot = 100;          // condition slot of EIBRESP 255

// Abend exit states and kinds.
inline constexpr uint8_t kExitNone = 0;
inline constexpr uint8_t kExitActive = 1;
inline constexpr uint8_t kExitUsed = 2;           // taken, or cancelled
inline constexpr uint8_t kExitLabel = 0;          // any other kind: a program

class ProgramModule;  // a module the level runs (task/records/task_services.h)

// The handler state of a level: abend exit, attention and condition slots (big-endian).
struct HandlerStore {
  uint8_t abend_state;                  // +0x34
  uint8_t abend_kind;                   // +0x35
  uint8_t abend_target[8];              // +0x36 label number (2 bytes) or program name
  BE16 attention[kAttentionSlots];      // +0x3e AID number n at index n - 1
  BE16 condition[kConditionSlots];      // +0x82 slot i at index i - 1
};

struct ProgramLevel {
  ProgramLevel* previous;               // +0x00 the level on top when this one was pushed
  ProgramLevel* pushed;                 // +0x04 the level pushed on top of this one
  vosk_control* control;                // +0x08 the program's control record
  void* working_storage;                // +0x0c
  ProgramLevel* kept;                   // +0x10 kept levels of this logical level
  ProgramLevel* saves;                  // +0x14 handler save elements, newest first
  ProgramLevel* logical;                // +0x18 the logical level this level belongs to
  char name[8];                         // +0x1c program name
  uint8_t depth;                        // +0x24 logical levels down to the base (base: 0)
  uint8_t call_depth;                   // +0x25 within the logical level
  uint8_t ebcdic;                       // +0x26 1: EBCDIC character data
  uint8_t mode2;                        // +0x27 second mode bit
  uint32_t paging_position;             // +0x28 next write position in the paging file
  uint16_t paging_handle;               // +0x2c the level's paging file, 0 none
  uint8_t keep_loaded;                  // +0x2e 1: the program stays loaded at return
  uint8_t saved;                        // +0x2f 1: working storage saved, restored at return
  uint32_t saved_position;              // +0x30 position of that copy
  HandlerStore handlers;                // +0x34

  // Not part of the block's copy from the template: the module this level runs (null when
  // the program came from no located module), counted while the level exists.
  ProgramModule* module;

  uint16_t condition_slot(int i) const { return handlers.condition[i - 1].get(); }
  void set_condition_slot(int i, uint16_t v) { handlers.condition[i - 1].set(v); }
  uint16_t attention_slot(int n) const { return handlers.attention[n - 1].get(); }
  void set_attention_slot(int n, uint16_t v) { handlers.attention[n - 1].set(v); }
  uint16_t action() const { return vosk_be16(control->action); }
  void set_action(uint16_t a) { vosk_set_be16(control->action, a); }
};

// The block as copied from the template and into save elements: everything up to the
// module reference.
inline constexpr std::size_t kLevelCopyLength = offsetof(ProgramLevel, module);

}  // namespace qrv
