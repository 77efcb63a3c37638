// The exec entry vector: one per task process, the switchboard of the command-level
// interface. Native struct: the fields in their order and widths, pointers and slots native.
//
// Slots are procedure pointers indexed (offset - 0x20) / 4, named by Slot; each has a typed
// accessor with its entry's signature. The module file fields (+0x124, +0x194) hold the full
// path of the module, NUL-terminated (a 65-byte field would cut long directories).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "api/vosk.h"
#include "global/records/anchor.h"
#include "global/records/tmp_records.h"
#include "task/records/program_level.h"

namespace qrv {

class TaskServices;  // task/records/task_services.h

inline constexpr int kSlotCount = 58;                 // +0x20 .. +0x104
constexpr int slot_index(uint32_t offset) { return static_cast<int>((offset - 0x20) / 4); }

enum class Slot : int {
  Linkx = slot_index(0x20),
  Callx = slot_index(0x24),
  Bseap = slot_index(0x28),
  Bmsap = slot_index(0x2c),
  Tcpap = slot_index(0x30),
  Fcpap = slot_index(0x34),
  Icpap = slot_index(0x38),
  Kcpap = slot_index(0x3c),
  Tstdc = slot_index(0x40),
  Syspg = slot_index(0x44),
  Syncp = slot_index(0x50),
  Vectc = slot_index(0x54),
  Pcpvr = slot_index(0x58),
  Bmsti = slot_index(0x5c),
  Bmssy = slot_index(0x60),
  Fcrst = slot_index(0x64),
  Icwri = slot_index(0x74),
  Icret = slot_index(0x78),
  Iccan = slot_index(0x7c),
  Pgqdl = slot_index(0x80),
  Pgqwr = slot_index(0x84),
  Icpwr = slot_index(0x88),
  Icpdl = slot_index(0x8c),
  Jrnwr = slot_index(0x90),
  Jrnwt = slot_index(0x94),
  Asktm = slot_index(0x98),
  Fortm = slot_index(0x9c),
  Filex = slot_index(0xa0),
  Tstdx = slot_index(0xa4),
  Schdx = slot_index(0xa8),
  Syncx = slot_index(0xac),
  Srv62 = slot_index(0xb0),
  Msgsr = slot_index(0xb4),
  Fcpin = slot_index(0xb8),
  Jrnin = slot_index(0xbc),
  Kcpin = slot_index(0xc0),
  Tstdi = slot_index(0xc4),
  Sqlgstrt = slot_index(0xd4),
  Sqlgcall = slot_index(0xd8),
  Sqlgstop = slot_index(0xdc),
  Sqlgstpd = slot_index(0xe0),
  Sqlgstar = slot_index(0xe4),
  Sqlgstrd = slot_index(0xe8),
  UserExit = slot_index(0x104),
};
static_assert(static_cast<int>(Slot::UserExit) == kSlotCount - 1);
static_assert(static_cast<int>(Slot::Syspg) == VOSK_APP_SLOTS - 1);

// Program start kinds (+0x1d5).
inline constexpr uint8_t kStartFirst = 0;
inline constexpr uint8_t kStartTransfer = 1;
inline constexpr uint8_t kStartLink = 2;
inline constexpr uint8_t kStartCall = 3;
inline constexpr uint8_t kStartReenter = 4;

// Abend status (+0x239).
inline constexpr uint8_t kAbendNone = 0;
inline constexpr uint8_t kAbendCondition = 1;
inline constexpr uint8_t kAbendUser = 2;
inline constexpr uint8_t kAbendSystem = 3;

// Program-control request functions and results.
inline constexpr uint8_t kPcTransactionProgram = 1;
inline constexpr uint8_t kPcProgram = 2;
inline constexpr uint8_t kPcTransaction = 3;
inline constexpr uint8_t kPcProgramOnly = 4;
inline constexpr uint8_t kPcSuppress = 0xFE;     // module main entries register nothing
inline constexpr uint8_t kTerminationCall = 0xFE;  // a module's main entry: release what it keeps
inline constexpr uint8_t kPcFound = 0;
inline constexpr uint8_t kPcNotDefined = 2;
inline constexpr uint8_t kPcNoModule = 3;
inline constexpr uint8_t kPcNone = 0xFF;

inline constexpr std::size_t kModulePathMax = 4096;

struct ProgramControlRequest {
  char transaction[4];                  // +0x170
  char start_code[2];                   // +0x174
  uint8_t dump_wanted;                  // +0x176
  uint8_t disconnect;                   // +0x177
  uint8_t function;                     // +0x178
  uint8_t result;                       // +0x179
  uint8_t remote;                       // +0x17a
  uint8_t kind;                         // +0x17b in: definition required; out: kind
  TransactionEntry* transaction_def;    // +0x17c
  ProgramEntry* program_def;            // +0x180
  uint8_t reserved_184[4];
  vosk_program_fn entry;                // +0x188
  char name[8];                         // +0x18c
  char module_file[kModulePathMax];     // +0x194 full path, NUL-terminated ("" none)
};

// The flows of a syncpoint with partner regions (ExecVector::sync_flow.flow). "-EB" or "-CD"
// by +0x109; the flows with a unit id carry it after the word (LL 30 instead of 14).
inline constexpr uint8_t kFlowByRequest = 0;  // "SYNC-xx" or "ROLL-xx" by +0x10a, no id
inline constexpr uint8_t kFlowPrepare = 1;    // "PREP-xx" with the id: "PREPARED" or "ROLLEDBACK"
inline constexpr uint8_t kFlowCommit = 2;     // "SYNC-xx" with the id
inline constexpr uint8_t kFlowRollback = 3;   // "ROLL-xx" with the id
inline constexpr uint8_t kFlowSent = 4;       // this syncpoint's flow went: at a task end the
                                              // conversation only ends, else nothing
// KJXSYNCX's answer to a flow with an id (ExecVector::sync_flow.answer); it leaves +0x10b.
inline constexpr uint8_t kFlowNoAnswer = 0;   // a non-zero response, or the conversation ended
                                              // without a reply record
inline constexpr uint8_t kFlowAnswered = 1;   // "PREPARED", or the commit or rollback answered
inline constexpr uint8_t kFlowRolledBack = 2; // "ROLLEDBACK"
inline constexpr uint8_t kFlowNotRead = 0xFF; // set before the call: an exit that leaves it
                                              // did not read the flow (it sent SYNC or ROLL
                                              // by +0x10a and marked +0x10b on a failure)

struct SyncFlow {
  uint8_t flow;
  uint8_t answer;
  uint8_t reserved[2];
  uint8_t unit_id[16];  // the system name (8), then the registry's number, big-endian
};

struct ExecVector {
  uint8_t reserved_00[4];
  GlobalRequestAnchor* anchor;          // +0x04
  vosk_eib* eib;                        // +0x08
  ElementHeader* schedule_element;      // +0x0c element that started the task
  ProgramLevel* template_level;         // +0x10 the handler state a program starts with
  ProgramLevel* logical;                // +0x14 current logical level
  ProgramLevel* top;                    // +0x18 the level of the program now running
  uint8_t reserved_1c[4];
  vosk_proc slots[kSlotCount];          // +0x20 .. +0x104
  uint8_t exit_flags;                   // +0x108
  uint8_t task_end_sync;                // +0x109
  uint8_t rollback;                     // +0x10a
  uint8_t sync_failure;                 // +0x10b
  uint32_t task_number;                 // +0x10c machine order
  TransactionEntry* transaction_def;    // +0x110
  ProgramEntry* program_def;            // +0x114
  vosk_program_fn entry;                // +0x118 entry of the program now started
  char program[8];                      // +0x11c its name
  char module_file[kModulePathMax];     // +0x124 its module's path
  void* twa;                            // +0x168 transaction work area, null none
  uint32_t twa_length;                  // +0x16c machine order
  ProgramControlRequest pc;             // +0x170 .. +0x1d4
  uint8_t start_kind;                   // +0x1d5
  uint8_t keeping;                      // +0x1d6
  uint8_t cancel_mode;                  // +0x1d7
  ProgramLevel* kept_predecessor;       // +0x1d8
  char starting[8];                     // +0x1dc name of the program being started
  ProgramLevel* reenter;                // +0x1e4
  uint8_t reserved_1e8[2];
  uint16_t paging_status;               // +0x1ea
  uint16_t directory_handle;            // +0x1ec kept working storages: directory file
  uint16_t directory_status;            // +0x1ee
  uint32_t directory_offset;            // +0x1f0 offset of the block held in storage
  uint16_t directory_entries;           // +0x1f4 its entries, 0 to 50
  uint8_t reserved_1f6[2];
  uint16_t data_handle;                 // +0x1f8 kept working storages: data file
  uint16_t data_status;                 // +0x1fa
  uint32_t data_next;                   // +0x1fc next free offset in the data file
  void* start_data;                     // +0x200
  char start_transaction[4];            // +0x204
  char start_terminal[4];               // +0x208
  char request_id[8];                   // +0x20c
  uint16_t start_data_length;           // +0x214 machine order
  uint8_t protected_start;              // +0x216
  uint8_t reserved_217;
  uint8_t input_translation;            // +0x218
  uint8_t reserved_219;
  uint16_t retrieved_length;            // +0x21a machine order
  void* retrieved;                      // +0x21c
  uint8_t reserved_220[8];
  uint8_t bms_column[2];                // +0x228 placement of the last map sent, big-endian
  uint8_t bms_height[2];                // +0x22a
  uint8_t bms_line[2];                  // +0x22c
  uint8_t bms_width[2];                 // +0x22e
  uint8_t bms_page[2];                  // +0x230
  uint8_t map_position;                 // +0x232 1: a send map recorded its placement
  uint8_t reserved_233[5];
  uint8_t attention_wanted;             // +0x238
  uint8_t abend_status;                 // +0x239
  uint16_t abend_message;               // +0x23a machine order
  char abend_code[4];                   // +0x23c
  char condition_name[16];              // +0x240
  char first_abend[4];                  // +0x250
  char abend_component[2];              // +0x254
  uint8_t reserved_256[2];
  uint8_t record_head[3];               // +0x258
  uint8_t ebcdic;                       // +0x25b
  uint8_t mode2;                        // +0x25c
  uint8_t reserved_25d[6];
  uint8_t request_62;                   // +0x263
  char routed_system[4];                // +0x264 system id, or the first word of the input
  char remote_transaction[4];           // +0x268
  uint8_t reserved_26c[4];
  char partner[8];                      // +0x270
  uint8_t reserved_278[0x20];
  uint8_t command_flags;                // +0x298
  uint8_t exempt;                       // +0x299
  uint8_t flag_29a;                     // +0x29a
  uint8_t flag_29b;                     // +0x29b
  uint8_t reserved_29c[4];
  uint8_t present[16];                  // +0x2a0 presence flags of arguments 1 to 16

  // Not in the record's text: the task processor's services of this process (task storage,
  // virtual files, program modules), set by KJXUSERX.
  TaskServices* services;

  // Not in the record's text: the syncpoint flow KJXSYNCX sends on the conversation it is
  // handed, set by qrvesync before each call, and KJXSYNCX's answer.
  SyncFlow sync_flow;
};

// --- Typed slot accessors -------------------------------------------------------------------

using NoArgEntry = int32_t (*)();               // KJXLINKX, KJXCALLX, KJXVECTC, KJXPCPVR
using ArgListEntry = int32_t (*)(void** args);  // the command slots and KJXSYNCP
using ElementEntry = int32_t (*)(void* element);  // participant entries

template <Slot S>
struct SlotSignature {
  using type = vosk_proc;
};
#define QRV_SLOT_SIGNATURE(s, t) \
  template <>                    \
  struct SlotSignature<Slot::s> { using type = t; }
QRV_SLOT_SIGNATURE(Linkx, NoArgEntry);
QRV_SLOT_SIGNATURE(Callx, NoArgEntry);
QRV_SLOT_SIGNATURE(Vectc, NoArgEntry);
QRV_SLOT_SIGNATURE(Pcpvr, NoArgEntry);
QRV_SLOT_SIGNATURE(Bseap, ArgListEntry);
QRV_SLOT_SIGNATURE(Bmsap, ArgListEntry);
QRV_SLOT_SIGNATURE(Tcpap, ArgListEntry);
QRV_SLOT_SIGNATURE(Fcpap, ArgListEntry);
QRV_SLOT_SIGNATURE(Icpap, ArgListEntry);
QRV_SLOT_SIGNATURE(Kcpap, ArgListEntry);
QRV_SLOT_SIGNATURE(Tstdc, ArgListEntry);
QRV_SLOT_SIGNATURE(Syspg, ArgListEntry);
QRV_SLOT_SIGNATURE(Syncp, ArgListEntry);
QRV_SLOT_SIGNATURE(Asktm, ArgListEntry);
QRV_SLOT_SIGNATURE(Fortm, ArgListEntry);
QRV_SLOT_SIGNATURE(Jrnwr, ArgListEntry);
QRV_SLOT_SIGNATURE(Jrnwt, ArgListEntry);
QRV_SLOT_SIGNATURE(Msgsr, ArgListEntry);
QRV_SLOT_SIGNATURE(Filex, ArgListEntry);
QRV_SLOT_SIGNATURE(Tstdx, ArgListEntry);
QRV_SLOT_SIGNATURE(Schdx, ArgListEntry);
QRV_SLOT_SIGNATURE(Syncx, ArgListEntry);
QRV_SLOT_SIGNATURE(Fcpin, ElementEntry);
QRV_SLOT_SIGNATURE(Jrnin, ElementEntry);
QRV_SLOT_SIGNATURE(Kcpin, ElementEntry);
QRV_SLOT_SIGNATURE(Tstdi, ElementEntry);
#undef QRV_SLOT_SIGNATURE

template <Slot S>
typename SlotSignature<S>::type slot(const ExecVector& v) {
  return reinterpret_cast<typename SlotSignature<S>::type>(v.slots[static_cast<int>(S)]);
}
template <Slot S>
void set_slot(ExecVector& v, typename SlotSignature<S>::type entry) {
  v.slots[static_cast<int>(S)] = reinterpret_cast<vosk_proc>(entry);
}

// --- Small field helpers --------------------------------------------------------------------

inline void set_text(char* field, std::size_t width, std::string_view text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}
template <std::size_t N>
void set_text(char (&field)[N], std::string_view text) { set_text(field, N, text); }

inline std::string_view module_path(const char* field) { return std::string_view(field); }
inline void set_module_path(char* field, std::string_view path) {
  std::size_t n = path.size() < kModulePathMax - 1 ? path.size() : kModulePathMax - 1;
  std::memcpy(field, path.data(), n);
  field[n] = '\0';
}

// The vector's region shared area (null when the process is not attached).
inline RegionArea* vector_area(const ExecVector& v) {
  return v.anchor != nullptr ? v.anchor->area : nullptr;
}

}  // namespace qrv
