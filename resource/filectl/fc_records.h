// File-control records of one task process: the file request block that the front end
// builds for every command and hands to the organisation modules and to open and close, and
// the responses file control sets. Native records; the installed file definition, the process
// file entry and the task request block (what one task does with a file: a record held for
// update, or one browse) are in global/records/file_definition.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/records/file_definition.h"

namespace qrv::fc {

// Function codes (EIBFN).
inline constexpr uint16_t kRead = 0x0602;
inline constexpr uint16_t kWrite = 0x0604;
inline constexpr uint16_t kRewrite = 0x0606;
inline constexpr uint16_t kDelete = 0x0608;
inline constexpr uint16_t kUnlock = 0x060A;
inline constexpr uint16_t kStartBrowse = 0x060C;
inline constexpr uint16_t kReadNext = 0x060E;
inline constexpr uint16_t kReadPrevious = 0x0610;
inline constexpr uint16_t kEndBrowse = 0x0612;
inline constexpr uint16_t kResetBrowse = 0x0614;
inline constexpr uint16_t kInternalOpen = 0x06F0;
inline constexpr uint16_t kInternalClose = 0x06FC;

// Indexes of the option-flag bytes (option bytes 4 to 7, most significant bit first).
inline constexpr int kOptLocate = 7;          // option byte 4 X'01'
inline constexpr int kOptRelativeRecord = 6;  // option byte 4 X'02'
inline constexpr int kOptRelativeByte = 8;    // option byte 5 X'80'
inline constexpr int kOptGeneric = 9;         // option byte 5 X'40'
inline constexpr int kOptGreaterEqual = 10;   // option byte 5 X'20'
inline constexpr int kOptUpdate = 21;         // option byte 6 X'04'
inline constexpr int kOptForm80 = 24;         // option byte 7 X'80'
inline constexpr int kOptForm40 = 25;         // option byte 7 X'40'

inline constexpr uint16_t kRequestBlockBase = 21;
inline constexpr uint8_t kStorageBuffer = 0xC0;   // record and locate buffers
inline constexpr uint8_t kStorageRequest = 0xC2;  // task request blocks

// The file request block: one per command, built by the front end.
struct FileRequestBlock {
  FileDefinition* definition;
  ProcessFileEntry* entry;
  TaskRequestBlock* request;
  rfh::ControlBlock* fhcb;
  uint16_t base_size;         // 21
  uint8_t function[2];        // EIBFN as received; X'06F0' / X'06FC' internal
  uint16_t key_position;      // 1-based
  uint16_t key_length;
  uint8_t* record_id;         // 0 when absent
  uint8_t* data_area;         // 0 in locate mode or when absent
  void** pointer_variable;    // locate mode: the caller's pointer variable
  uint8_t* length_arg;        // big-endian 16-bit argument, 0 when absent
  uint8_t* count_arg;         // delete's count argument, 0 when absent
  uint16_t length_value;
  uint16_t key_length_value;
  uint16_t browse_id;
  uint8_t key_mode;           // greater-or-equal + 2 * generic
  uint8_t options[32];
};

inline uint16_t function_of(const FileRequestBlock& f) {
  return static_cast<uint16_t>(f.function[0] << 8 | f.function[1]);
}

// --- Responses ------------------------------------------------------------------------------
struct Response {
  uint32_t resp;
  uint32_t resp2;
  uint8_t rcode;
};
inline constexpr Response kFileNotFound{12, 1, 0x01};
inline constexpr Response kNotFnd{13, 80, 0x81};
inline constexpr Response kDupRec{14, 150, 0x82};
inline constexpr Response kDupKey{15, 140, 0x84};
inline constexpr Response kIoErr{17, 120, 0x80};
inline constexpr Response kNotOpen{19, 60, 0x0C};
inline constexpr Response kNotOpenClose{19, 50, 0x0C};
inline constexpr Response kEndFile{20, 90, 0x0F};
inline constexpr Response kNotAuth{70, 101, 0xD6};
inline constexpr Response kDisabled{84, 50, 0x0D};
inline constexpr Response kSysIdErr{53, 0, 0xD0};
inline constexpr uint32_t kRespInvreq = 16;
inline constexpr uint32_t kRespIllogic = 21;
inline constexpr uint32_t kRespLengerr = 22;

}  // namespace qrv::fc
