// The API forwarding library (qrv0utl1.so with the APPC entry, qrv0utl2.so without): the
// operating-system services that region programs reach by entry name, plus QRV0EX16 and
// WBTVIDEO. Callers bind the entries by name through the loader and call them through the
// pointer types below; the argument records are declared here once.
//
// Arguments are in the operating system's order. Process ids are 32-bit, addresses native
// pointers, timeouts signed 32-bit milliseconds (-1 for ever, 0 test only, below -1 refused
// with 87). Each entry returns the service's own result code.
#pragma once

#include <cstdint>

namespace qrv::utl {

// Entry names as callers spell them (any case finds them).
inline constexpr const char* kDosGetPID = "__DosGetPID";
inline constexpr const char* kDosSemClear = "__DosSemClear";
inline constexpr const char* kDosFSRamSemClear = "__DosFSRamSemClear";
inline constexpr const char* kDosSemRequest = "__DosSemRequest";
inline constexpr const char* kDosFSRamSemRequest = "__DosFSRamSemRequest";
inline constexpr const char* kDosSemSet = "__DosSemSet";
inline constexpr const char* kDosSemWait = "__DosSemWait";
inline constexpr const char* kDosSleep = "__DosSleep";
inline constexpr const char* kDosGetSeg = "__DosGetSeg";
inline constexpr const char* kDosAllocHuge = "__DosAllocHuge";
inline constexpr const char* kDosGetHugeShift = "__DosGetHugeShift";
inline constexpr const char* kDosCreateQueue = "__DosCreateQueue";
inline constexpr const char* kDosReadQueue = "__DosReadQueue";
inline constexpr const char* kDosCWait = "__DosCWait";
inline constexpr const char* kDosExecPgm = "__DosExecPgm";
inline constexpr const char* kDosSetPrty = "__DosSetPrty";
inline constexpr const char* kDosStartSession = "__DosStartSession";
inline constexpr const char* kDosGetinfoSeg = "__DosGetinfoSeg";
inline constexpr const char* kDosExitList = "__DosExitList";
inline constexpr const char* kDosError = "__DosError";
inline constexpr const char* kDosAllocSeg = "__DosAllocSeg";
inline constexpr const char* kAppcC = "__APPC_C";
inline constexpr const char* kQrv0Ex16 = "QRV0EX16";
inline constexpr const char* kWbtVideo = "WBTVIDEO";

// Library names the start-up set-up loads, in order.
inline constexpr const char* kUtlWithAppc = "qrv0utl1.dll";
inline constexpr const char* kUtlWithoutAppc = "qrv0utl2.dll";

// Result codes the library itself gives.
inline constexpr int32_t kUtlOk = 0;
inline constexpr int32_t kUtlNotSupported = 1;      // services with no Linux form here
inline constexpr int32_t kUtlInvalidFunction = 1;   // DosExitList: unknown function code
inline constexpr int32_t kUtlNotEnoughMemory = 8;
inline constexpr int32_t kUtlInvalidParameter = 87;

// __DosGetPID: process, thread and parent process ids.
struct PidInfo {
  uint32_t pid;
  uint32_t tid;
  uint32_t parent_pid;
};

// __DosExecPgm and __DosCWait: two result words.
// DosExecPgm, asynchronous: word 1 the child's pid. DosCWait: word 1 the cause (0 normal end,
// 2 trap: SIGSEGV, SIGBUS, SIGILL, SIGFPE, 3 other signal), word 2 the exit code or 128 +
// the signal number.
struct ResultCodes {
  uint32_t termination;
  uint32_t result;
};

// DosExecPgm flags.
inline constexpr uint16_t kExecSync = 0;          // wait for the child (its result in rc)
inline constexpr uint16_t kExecAsyncDiscard = 1;  // result discarded, never reported
inline constexpr uint16_t kExecAsyncKeep = 2;     // result kept for DosCWait

// DosCWait arguments.
inline constexpr uint16_t kCWaitProcess = 0;      // scope: that process only
inline constexpr uint16_t kCWaitWait = 0;
inline constexpr uint16_t kCWaitNoWait = 1;

// DosExitList function codes.
inline constexpr uint16_t kExitListAdd = 1;
inline constexpr uint16_t kExitListRemove = 2;
inline constexpr uint16_t kExitListDone = 3;      // from an exit routine: go on with the next

// An exit-list routine; the argument is the cause of the end (0 normal).
using ExitRoutine = void (*)(uint16_t cause);

// __DosStartSession: the session start data (OS/2 STARTDATA). Only the program name, the
// program inputs (argument text) and the environment inheritance are used; a program
// started this way runs in a session of its own with standard input on the null device.
struct StartData {
  uint16_t length;         // 50 in the original layout; not checked
  uint16_t related;        // 0 independent session
  uint16_t fg_bg;          // 1 background
  uint16_t trace_opt;
  const char* pgm_title;
  const char* pgm_name;    // the program: a path, or a program name ("qrvmd.exe") found in bin/
  const char* pgm_inputs;  // argument text (words split on blanks)
  const char* term_q;
  const char* environment;
  uint16_t inherit_opt;
  uint16_t session_type;
  const char* icon_file;
  uint32_t pgm_handle;
  uint16_t pgm_control;
  uint16_t init_x_pos;
  uint16_t init_y_pos;
  uint16_t init_x_size;
  uint16_t init_y_size;
};

// WBTVIDEO: the 7-byte video block in the caller's data.
struct VideoBlock {
  uint8_t adapter;      // 0 monochrome, 1 colour graphics, 4 enhanced graphics, 6 VGA
  uint8_t colour;       // 1 colour display, 0 monochrome
  uint8_t mode_type;
  uint8_t colour_bits;
  uint8_t rows;
  uint8_t columns;
  uint8_t mode_code;    // for function 2
};
static_assert(sizeof(VideoBlock) == 7);

// WBTVIDEO functions.
inline constexpr uint8_t kVideoQuery = 1;
inline constexpr uint8_t kVideoSetByCode = 2;
inline constexpr uint8_t kVideoSetFromBlock = 3;

// Entry types, for pointers bound by name.
using DosGetPIDFn = int32_t (*)(PidInfo* info);
using DosSemClearFn = int32_t (*)(void* sem);                  // 4-byte RAM semaphore
using DosSemSetFn = int32_t (*)(void* sem);
using DosSemWaitFn = int32_t (*)(void* sem, int32_t timeout_ms);
using DosSemRequestFn = int32_t (*)(void* sem, int32_t timeout_ms);
using DosFSRamSemRequestFn = int32_t (*)(void* fs_sem, int32_t timeout_ms);  // 14-byte lock
using DosFSRamSemClearFn = int32_t (*)(void* fs_sem);
using DosSleepFn = int32_t (*)(uint32_t ms);
// Attaches the shared segment of `key`; its address goes to *address.
using DosGetSegFn = int32_t (*)(uint32_t key, void** address);
// Zeroed private memory of `size` bytes (0 means 65536).
using DosAllocSegFn = int32_t (*)(uint16_t size, void** address, uint16_t flags);
// Zeroed private memory of segments * 65536 + partial bytes.
using DosAllocHugeFn = int32_t (*)(uint16_t segments, uint16_t partial, void** address,
                                   uint16_t max_segments, uint16_t flags);
using DosGetHugeShiftFn = int32_t (*)(uint16_t* shift);
using DosCreateQueueFn = int32_t (*)(uint16_t* queue, uint16_t priority, const char* name);
using DosReadQueueFn = int32_t (*)(uint16_t queue, uint32_t* request, uint16_t* length,
                                   void** data, uint16_t element, uint8_t wait,
                                   uint8_t* priority, void* sem);
// object_name: buffer for the name of a program that cannot be started. arguments: the
// program name, NUL, the argument text, NUL, NUL. environment: ignored (the parent's).
// program: a path, or a program name ("qrvgdied.exe") found in bin/.
using DosExecPgmFn = int32_t (*)(char* object_name, int16_t object_name_length,
                                 uint16_t flags, const char* arguments,
                                 const char* environment, ResultCodes* result,
                                 const char* program);
using DosCWaitFn = int32_t (*)(uint16_t scope, uint16_t wait, ResultCodes* result,
                               uint32_t* pid_out, uint32_t pid);
using DosSetPrtyFn = int32_t (*)(uint16_t scope, uint16_t priority_class, int16_t delta,
                                 uint32_t id);
using DosStartSessionFn = int32_t (*)(const StartData* data, uint16_t* session_id,
                                      uint32_t* pid);
using DosGetinfoSegFn = int32_t (*)(uint16_t* global_sel, uint16_t* local_sel);
using DosExitListFn = int32_t (*)(uint16_t function, ExitRoutine routine);
using DosErrorFn = int32_t (*)(uint16_t flags);
using AppcCFn = int32_t (*)(void* verb_block);
// Guards the fast-safe semaphore `fs_sem` (the region's global lock) and returns the exit
// routine it registered, for a later DosExitList(2, routine).
using Qrv0Ex16Fn = ExitRoutine (*)(void* fs_sem);
using WbtVideoFn = void (*)(const uint8_t* function, VideoBlock* block);

}  // namespace qrv::utl
