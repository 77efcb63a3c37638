// The command frame every command entry of a task process runs in: addressability, the
// entry trace, queued participant work, the reset of the EIB response fields and of the
// per-command state of the vector, the refusal of an unsupported form, then the command,
// condition vectoring and the exit trace.
//
// Entries differ only in their style: the switch of the entry trace, the exit trace's type,
// point, tag and second field, and whether condition vectoring runs after every command or
// only after one that set a condition or asked for a system abend.
#pragma once

#include <cstdint>
#include <cstring>

#include "api/vosk.h"
#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/trace.h"
#include "task/records/exec_vector.h"

namespace qrv {

// Conditions (EIBRESP) and their response codes used by the command modules.
inline constexpr uint32_t kRespNormal = 0;
inline constexpr uint32_t kRespError = 1;
inline constexpr uint32_t kRespInvreq = 16;
inline constexpr uint32_t kRespLengerr = 22;
inline constexpr uint32_t kRespPgmiderr = 27;
inline constexpr uint32_t kRespNostg = 42;
inline constexpr uint32_t kRespSysiderr = 53;
inline constexpr uint32_t kRespEnqbusy = 55;
inline constexpr uint32_t kRespNotauth = 70;
inline constexpr uint8_t kRcodeInvreq = 0xE0;
inline constexpr uint8_t kRcodeLengerr = 0xE1;
inline constexpr uint8_t kRcodePgmiderr = 0x01;
inline constexpr uint8_t kRcodeNostg = 0xE2;
inline constexpr uint8_t kRcodeSysiderr = 0xD0;
inline constexpr uint8_t kRcodeNotauth = 0xD6;

struct CommandStyle {
  uint8_t RegionArea::*entry_switch;   // the entry trace is written while this is 1
  uint8_t exit_type;                   // exit trace (by default written while +0x7c is 1)
  uint8_t exit_point;
  char exit_tag[2];
  bool exit_rcode4;                    // field B: response code 0-3; else resp2 2-3, rcode 0-1
  bool vector_on_condition_only;       // vectoring only for a condition or a system abend
  // The exit trace's switch and kind, where an entry's own differ.
  uint8_t RegionArea::*exit_switch = &RegionArea::command_trace;
  uint8_t exit_kind = kKindExit;
};

// The basic command module.
inline constexpr CommandStyle kBasicStyle{&RegionArea::command_trace, 0x48, 2, {'E', 'X'},
                                          false, false};
// The program and task control entry.
inline constexpr CommandStyle kProgramStyle{&RegionArea::request_trace, 0x43, 8, {'P', 'C'},
                                            true, true};

// One command as its routine sees it.
class Command {
 public:
  ExecVector* v = nullptr;
  GlobalRequestAnchor* anchor = nullptr;
  GlobalRequestBlock* block = nullptr;
  Pcb* pcb = nullptr;
  RegionArea* area = nullptr;
  vosk_eib* eib = nullptr;
  void** args = nullptr;
  vosk_arg0 a0{};                 // the 9 bytes of argument zero, copied
  uint16_t fn = 0;
  int32_t rc = 0;                 // the last code received from a routed call
  // Set by a routine that ends the command itself (its own exit trace, no vectoring): the
  // entry returns rc as it stands.
  bool finished = false;

  bool has(int n) const { return n >= 1 && n <= 16 && v->present[n - 1] == 1; }
  template <typename T = uint8_t>
  T* arg(int n) const { return has(n) ? static_cast<T*>(args[n]) : nullptr; }
  // Option byte k (1 to 7).
  uint8_t opt(int k) const { return a0.opt[k - 1]; }
  bool ebcdic() const { return v->ebcdic == 1; }

  // EIBRESP and response-code byte 0; the second response too when `resp2` is not negative.
  void condition(uint32_t resp, uint8_t rcode, int64_t resp2 = -1);
  // A system abend for condition vectoring to carry out.
  void system_abend(const char code[4]);
  // A required argument is missing: "EXIF". True when it is.
  bool missing(int n) {
    if (has(n)) return false;
    system_abend("EXIF");
    return true;
  }

  // A trace entry when `on` is 1 (fields A and B as 8 bytes, or as two 4-byte fields).
  void trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, const void* ab8) const;
  void trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, const void* a4,
             const void* b4) const;
  void trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, uint32_t a,
             uint32_t b) const;
  uint8_t sw(uint8_t RegionArea::*s) const { return area != nullptr ? area->*s : 0; }

  // Names and codes the application gives (`n` bytes), in ASCII.
  void from_app(const void* in, void* out, std::size_t n) const;
  // Names and codes given back to the application, in its character set.
  void to_app(const void* in, void* out, std::size_t n) const;
};

using CommandRoutine = void (*)(Command& c);

// The command of `args` as an entry called inside another entry's frame sees it: the frame
// already began it (EIB reset, presence flags in the vector). `v`, `args` and args[0] not null.
Command command_of(ExecVector* v, void** args);

// Runs one command through the frame: `routine` is called with the command unless option
// byte 3 has X'80' ("FUNC" then). Returns the code of condition vectoring, or when the
// routine finished the command itself, its rc.
int32_t run_command(ExecVector* v, void** args, const CommandStyle& style,
                    CommandRoutine routine);

}  // namespace qrv
