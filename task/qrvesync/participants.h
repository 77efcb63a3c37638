// The records the syncpoint hands to its outside participants: the user exit's record in the
// exec entry vector (given to qrvusync), the KJIMSCDB participant record and the XDB00IMS
// record. The outside modules include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/sqlapi.h"
#include "task/records/exec_vector.h"

namespace qrv {

// The user syncpoint exit's record: the exit procedure, its flags, the task-end flag, the
// rollback request and the failure byte, in the vector (+0x104 to +0x10b). qrvusync gets
// its address once; the exit may keep it and refuse a commit in phase one with
// failure := 2.
struct UserExitRecord {
  vosk_proc exit;          // +0x104 called without arguments
  uint8_t flags;           // +0x108
  uint8_t task_end;        // +0x109
  uint8_t rollback;        // +0x10a 0 commit, 1 roll back, 2 phase one running
  uint8_t failure;         // +0x10b
};

inline constexpr uint8_t kExitAtTaskStart = 0x80;
inline constexpr uint8_t kExitPhaseTwo = 0x40;
inline constexpr uint8_t kExitPhaseOne = 0x20;

inline constexpr std::size_t kUserExitOffset =
    offsetof(ExecVector, slots) + sizeof(vosk_proc) * static_cast<int>(Slot::UserExit);
static_assert(offsetof(ExecVector, exit_flags) == kUserExitOffset + offsetof(UserExitRecord, flags));
static_assert(offsetof(ExecVector, sync_failure) ==
              kUserExitOffset + offsetof(UserExitRecord, failure));

inline UserExitRecord* user_exit_record(ExecVector* v) {
  return reinterpret_cast<UserExitRecord*>(reinterpret_cast<uint8_t*>(v) + kUserExitOffset);
}

using QrvusyncFn = int32_t (*)(UserExitRecord* record);
using UserExitFn = int32_t (*)();

// The KJIMSCDB participant record; 16-bit numbers in machine order.
inline constexpr uint16_t kDbPhaseOne = 3;
inline constexpr uint16_t kDbCommit = 4;
inline constexpr uint16_t kDbRollback = 5;
inline constexpr uint16_t kDbEndOfSyncpoint = 6;
inline constexpr uint16_t kDbFailure = 8;   // a result of 8 or more is a failure

struct DbParticipantRecord {
  uint8_t one[2];          // +0 = 1
  uint8_t function[2];     // +2
  uint8_t result[2];       // +4 set by KJIMSCDB
  uint8_t two[2];          // +6 = 2
  uint8_t owner[2];        // +8 anchor +0x20, the first 2 bytes as they stand
};
using DbParticipantFn = int32_t (*)(DbParticipantRecord* record);

// The XDB00IMS record: bytes 4 to 11 "COMMIT  " or "ROLLBACK".
struct ImsRecord {
  uint8_t reserved[4];
  char action[8];
  uint8_t reserved_12[4];
};
using ImsFn = int32_t (*)(ImsRecord* record);

// The database entries of the vector (+0xd4 to +0xdc), api/sqlapi.h. One SQLGCALL takes the
// statement code and three zero values by value for every kind; kind 4 chooses the code by
// the request at entry, kinds 5 to 8 by the outcome of phase one.
inline constexpr std::size_t kSignOnLength = 40;

}  // namespace qrv
