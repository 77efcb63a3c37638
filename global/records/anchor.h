// The global request anchor and the global request block: records of one process, owned by
// the calling program. Native structs: the fields in their order and widths, pointers
// native, process ids 32-bit. Their offsets are internal to this system.
#pragma once

#include <cstdint>

#include "global/records/region_area.h"

namespace qrv {

struct GlobalRequestBlock;
struct TaskStorage;
struct TerminalBlock;      // the terminal block of the terminal subsystem
struct TmpRequest;         // the KJ_TMP request block
struct ScheduleRequest;    // the 52-byte schedule request
struct ConversationBlock;  // the conversation block used as transport block

// The service entries the anchor carries.
using KjGreqFn = int32_t (*)(GlobalRequestBlock* block);
using KjSchdFn = int32_t (*)(ScheduleRequest* request);
using KjTmpFn = int32_t (*)(TmpRequest* request);
using KjTraceFn = int32_t (*)(TraceEntry* request);
using KjScpGetFn = int32_t (*)(StorageRequest* request);
using KjScpFreeFn = int32_t (*)(StorageRequest* request);
using KjDumpFn = int32_t (*)();
using KjXportFn = int32_t (*)(ConversationBlock* block);
using KjShutFn = int32_t (*)();
using CommandModuleFn = int32_t (*)(void* anchor, void* conversation);

inline constexpr uint8_t kAnchorType = 0xD0;
// The task's intersystem buffer (+0x4c): a process-local element of this type, its header,
// then room for a 65,535-byte record and the 4-byte header of its second piece.
inline constexpr uint8_t kTypeIntersystemBuffer = 0xD8;
inline constexpr uint32_t kIntersystemBufferLength = 8 + 65540;
inline constexpr uint16_t kAnchorLength = 188;
inline constexpr uint8_t kDumpReasonWrap = 8;

struct GlobalRequestAnchor {
  uint8_t type;                       // +0x00 X'D0'
  uint8_t zero;                       // +0x01 X'00'
  BE16 length;                        // +0x02 188
  GlobalRequestBlock* blocks;         // +0x04 this process's request blocks (their +4)
  uint32_t key;                       // +0x08 key of the region shared area
  uint32_t* rc_area;                  // +0x0c receives the code of a failing semaphore call
  uint32_t wait_trace;                // +0x10 field B of the wait trace entries
  uint8_t reserved_14;
  uint8_t delay_flag;                 // +0x15 cleared by the delay check
  uint8_t reserved_16;
  uint8_t run_mode;                   // +0x17 4: the process runs a single transaction
  RegionArea* area;                   // +0x18 the region shared area, 0 when detached
  uint8_t reserved_1c[4];
  uint32_t session_owner;             // +0x20 identity as owner of intersystem sessions
  uint32_t handle1;                   // +0x24 first handle of qrvgreqi: the area's key
  uint32_t handle2;                   // +0x28 second handle: the mapped size
  uint8_t reserved_2c[12];
  void* tmp_chain;                    // +0x38 blocks kept by the installed-resource service
  uint8_t reserved_3c[16];
  void* intersystem_buffer;           // +0x4c the task's intersystem buffer, 0 = none
  uint8_t reserved_50[4];
  uint8_t security[4];                // +0x54 security key mask (3) and flag (1)
  char dump_code[8];                  // +0x58 dump code for the next KJ_DUMP
  char dump_caller[8];                // +0x60 caller of the next KJ_DUMP
  void* dump_area;                    // +0x68 transaction dump: the area to dump, null none
  uint32_t dump_area_length;          // +0x6c its length
  void* const* dump_segments;         // +0x70 addresses of the segments to dump, null none
  const uint8_t* dump_segment_lengths;  // +0x74 their lengths, 4 bytes big-endian each
  uint32_t dump_segment_count;        // +0x78 at most 128
  uint32_t dump_written;              // +0x7c set by qrvgdump, traced by KJ_DUMP
  uint8_t dump_reason;                // +0x80 8 = the trace table wrapped
  uint8_t dump_kind;                  // +0x81 8 = forced dump; +1 an area, +2 segments
  uint8_t dump_options[11];           // +0x82 .. +0x8c what to dump, 1 = include
  uint8_t reserved_8d[2];
  uint8_t dump_force;                 // +0x8f X'FF': forced dump with its /f switch
  KjGreqFn kj_greq;                   // +0x90
  KjSchdFn kj_schd;                   // +0x94
  KjTmpFn kj_tmp;                     // +0x98
  KjTraceFn kj_trace;                 // +0x9c
  KjScpGetFn kj_scpget;               // +0xa0
  KjScpFreeFn kj_scpfree;             // +0xa4
  KjDumpFn kj_dump;                   // +0xa8
  CommandModuleFn command_module1;    // +0xac used by the remote terminal service
  uint8_t reserved_b0[4];
  CommandModuleFn command_module2;    // +0xb4
  KjXportFn kj_xport;                 // +0xb8
};

// Requester classes (+0x1e) and states (+0x1d).
inline constexpr uint8_t kClassTerminalSide = 1;
inline constexpr uint8_t kClassTaskProcess = 2;
inline constexpr uint8_t kClassSingleTransaction = 4;
inline constexpr uint8_t kClassRegionProcess = 5;
inline constexpr uint8_t kRequesterNotConnected = 0;
inline constexpr uint8_t kRequesterIdle = 1;
inline constexpr uint8_t kRequesterBusy = 2;
inline constexpr uint8_t kRequesterServed = 3;

inline constexpr uint8_t kBlockType = 0xD1;
inline constexpr uint16_t kBlockLength = 44;

struct GlobalRequestBlock {
  uint8_t type;                       // +0x00 X'D1' (set at connect)
  uint8_t zero;                       // +0x01
  BE16 length;                        // +0x02 44
  GlobalRequestBlock* next;           // +0x04 next block of the same process
  Pcb* pcb;                           // +0x08 the requester's process control block
  TaskStorage* task_storage;          // +0x0c the requester's task storage, newest first
  uint32_t task_number;               // +0x10 task number
  uint32_t pid;                       // +0x14 process id
  uint8_t reserved_18[4];
  uint8_t response;                   // +0x1c response code
  uint8_t state;                      // +0x1d requester state
  uint8_t requester_class;            // +0x1e requester class
  uint8_t own_byte;                   // +0x1f the caller's own
  TerminalBlock* terminal;            // +0x20 the requester's terminal block
  union {                             // +0x24 operand
    char name[8];                     //   a terminal or transaction id (first 4 bytes)
    void* data;                       //   request 15: the data part of an element
  } operand;
  uint8_t request;                    // +0x28 request code
  uint8_t subcode;                    // +0x29 sub-code
  uint8_t target_kind;                // +0x2a request 15: process kind of the target
  uint8_t shut_requested;             // +0x2b 1 once KJ_SHUT moved the region to state 3
};

}  // namespace qrv
