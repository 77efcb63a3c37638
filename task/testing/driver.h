// The test driver in slot +0x44: one entry that sets the vector and control-record fields as
// the program control and handler commands do, then hands over to condition vectoring as
// those commands do. Argument zero carries the real function codes:
//   X'0E02' link       arg 1 name (8), arg 2 length (2, BE), arg 3 area; option byte 4 the
//                      keeping code (+0x1d6)
//   X'0EF2' call       as link; arg 4 the name (8) of the kept level to re-enter (kind 4)
//   X'0E04' transfer   arg 1, 2, 3 as link; option byte 4 the cancel mode at the link
//                      return (+0x1d7), 5 the keep flag of the logical level's block (+0x2e)
//   X'0E08' return     (with unwind of the invoking levels of the logical level)
//   X'0E0E' handle abend  arg 1 program name (8) or arg 2 label (4, BE)
//   X'0204' handle condition  arg 1 condition number (2, BE), arg 2 value (2, BE)
//   X'0206' handle attention  arg 1 AID number (2, BE), arg 2 value (2, BE)
//   X'0E0C' abend      arg 1 code (4): user abend
//   X'FF00' set EIBRESP  arg 1 value (4, BE); arg 2 attention byte (1); option byte 4
//                      exempt flag, 5 attention vectoring, 6 abend status, arg 3 abend code
// A program that is not found gives PGMIDERR (27).
#pragma once

#include <cstdint>

namespace qrv {

inline constexpr uint16_t kDriveSetResp = 0xFF00;

int32_t test_driver(void** args);

}  // namespace qrv
