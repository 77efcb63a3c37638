// qrvtinit: the terminal initialiser of the front end. QRVTINIT(11 areas) reads the front
// end's parameter, finds the region through the configuration, attaches to it, connects the
// terminal side, installs the terminal and fills the records the front end runs on.
//
// Parameter (area 1, a NUL-terminated text, passed on by the front end as it was given):
//   /r<region>   region (absent: the default region)
//   /s<R>x<C>    screen size, one of 12x40 24x80 32x80 43x80 27x132 60x80 (default 24x80)
//   /t<id>       terminal id (4 characters; absent: one is made)
//   /i<tran>     transaction started at once
#pragma once

#include <cstdint>

#include "global/records/anchor.h"
#include "global/records/terminal_block.h"

namespace qrv::tinit {

// Area 7: the window the terminal is shown in, filled by the front end before the call.
struct Window {
  int rows = 0;
  int columns = 0;
};

// Area 3: the detached-screen module name and its entry.
struct DetachedScreen {
  char name[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  void* entry = nullptr;
};

inline constexpr int32_t kBadCommandLine = 101;
inline constexpr int32_t kBadSize = 102;
inline constexpr int32_t kIdTaken = 103;
inline constexpr int32_t kAutoInstall = 104;
inline constexpr int32_t kSetup = 105;
inline constexpr int32_t kNoCfg = 106;
inline constexpr int32_t kNoRegion = 107;
inline constexpr int32_t kNoMsg = 108;
inline constexpr int32_t kCfgArea = 109;
inline constexpr int32_t kGlobalCfg = 110;
inline constexpr int32_t kRegionCfg = 111;

// The byte of the terminal block that asks for upper-case input.
inline constexpr size_t kUpperCaseFlag = 0x43;

using QrvtinitFn = int32_t (*)(const char* parameter, void* work2, DetachedScreen* detached,
                               void* work4, uint8_t* columns, uint8_t* rows, Window* window,
                               uint8_t* colours, TerminalBlock* tb, GlobalRequestBlock* rb,
                               GlobalRequestAnchor* anchor);

}  // namespace qrv::tinit
