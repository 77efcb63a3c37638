// What the qrveuser module keeps for its process and the routines its entries share.
#pragma once

#include <cstdint>
#include <memory>

#include "task/records/exec_vector.h"
#include "task/records/task_services.h"

namespace qrv {

inline constexpr std::size_t kDirectoryEntries = 50;
inline constexpr std::size_t kDirectoryEntryLength = 12;
inline constexpr std::size_t kDirectoryBlockLength = kDirectoryEntries * kDirectoryEntryLength;
inline constexpr uint32_t kCopyPiece = 60000;

struct UserState {
  ExecVector* vector = nullptr;
  // A program start failed: the next KJXLINKX or KJXCALLX pops nothing.
  bool failed_start = false;
  bool database_missing_traced = false;
  std::unique_ptr<TaskServices> services;
  uint8_t directory_block[kDirectoryBlockLength] = {};  // the kept-storage block in storage
};

UserState& user_state();

// The services qrveuser keeps: task storage of the kept vector's requester, virtual files in
// memory, program modules through this module's loader.
std::unique_ptr<TaskServices> make_user_services();

// A trace entry of type X'42' when the region's task-control switch is on; `a` and `b` are
// 4 bytes each. When the entry is written and `rc` is given, *rc := KJ_TRACE's code.
void trace_task(const ExecVector& v, uint8_t point, uint8_t kind, const void* a, const void* b,
                int32_t* rc = nullptr);
void trace_task(const ExecVector& v, uint8_t point, uint8_t kind, uint32_t a, uint32_t b);
inline uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The abend search from `level` down (abend exits honoured unless the abend status is 3).
// When KJXPCPVR is called for an exit program and `rc` is given, *rc := its code.
void abend_search(ExecVector& v, ProgramLevel* level, int32_t* rc = nullptr);

// The entry a program's control record gets for an application slot that no module filled:
// the command is refused as an unsupported function, a system abend "FUNC" through condition
// vectoring, whose code it returns.
int32_t unsupported_command(void** args);

// Moves a working storage to or from a virtual file in pieces of at most 60000 bytes.
bool write_storage(VirtualFiles& files, uint16_t handle, uint64_t offset, const void* data,
                   uint32_t length);
bool read_storage(VirtualFiles& files, uint16_t handle, uint64_t offset, void* data,
                  uint32_t length);

}  // namespace qrv
