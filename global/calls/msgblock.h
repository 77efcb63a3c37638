// The message block every program passes to qrv0msg, one per program in its static data.
// A process-private record: fields in their order and widths, insert pointers native.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::msg {

struct MsgBlock {
  char letters[2];        // component letters, "CD", "SI", ...
  char number[4];         // four decimal digits
  char switches[10];      // "1" on, blank off; index 0 is switch +6
  uint8_t reserved[4];    // the module's
  uint8_t insert_count[2];  // 16-bit big-endian, 0 to 16
  char* inserts[16];      // NUL-terminated insert texts; the skeleton sets the first four
  uint8_t text_length[2];   // 16-bit big-endian, filled with switch +6
  char text[256];         // the finished text, with switch +6
};

// Switch offsets in the block (index into `switches` is offset - 6).
inline constexpr int kSwitchReturnText = 6;  // return the text and its length in the block
inline constexpr int kSwitchLog = 7;         // append to the message log
inline constexpr int kSwitchConsole = 9;     // show on standard output

inline constexpr size_t kInsertSize = 32;   // each insert area, NUL included
inline constexpr int kMaxInserts = 16;

inline char& switch_at(MsgBlock& b, int offset) { return b.switches[offset - 6]; }

// Entry names and type.
inline constexpr const char* kQrv0Msg = "QRV0MSG";
inline constexpr const char* kMgOpenFileRO = "MGOPENFILERO";
inline constexpr const char* kMgGetMsg = "MGGETMSG";
inline constexpr const char* kMgBuildErrMsg = "MGBUILDERRMSG";
inline constexpr const char* kMgCloseFile = "MGCLOSEFILE";
using MsgEntryFn = int32_t (*)(MsgBlock* block);

// The message file: ZJMSGF when set, else share/qrvmsg.txt beside the module's lib/.
// The message log: ZJDIR/qrvmsg.log.

}  // namespace qrv::msg
