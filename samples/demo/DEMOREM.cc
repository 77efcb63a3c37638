// DEMOREM: the reminder program of the DEMO sample (transaction DEMC). Started by PF6 of the
// DEMO form 5 seconds after it, it retrieves the customer number passed to it and appends
// "REMIND cccccc AT hh:mm:ss" to the visit log DEMOLOG.
#include <cstring>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"

namespace {

unsigned char ws[1024];
vosk::Program prog(ws, sizeof ws);

constexpr uint16_t kRetrieve = 0x100A, kTsWrite = 0x0A02, kSyncpoint = 0x1602;
constexpr uint8_t kResp = 0x20;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DEMOREM(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  char customer[6];
  std::memset(customer, '?', sizeof customer);
  unsigned char length[2];
  vosk::set_be16(length, sizeof customer);
  prog.issue(VOSK_SLOT_ICPAP, kRetrieve, {{4, customer}, {5, length}}, {kResp});
  unsigned char abstime[8];
  char time[8];
  vosk_option list[2];
  vosk_format_entry(&list[0], VOSK_FT_TIME, time);
  vosk_option_end(&list[1]);
  vosk_ask_time_absolute(prog.raw(), abstime);
  vosk_format_time(prog.raw(), abstime, list, nullptr, 0, nullptr, 1, ":");
  const std::string line = "REMIND " + std::string(customer, 6) + " AT " + std::string(time, 8);
  char log[8];
  std::memcpy(log, "DEMOLOG ", 8);
  vosk::set_be16(length, static_cast<uint16_t>(line.size()));
  prog.issue(VOSK_SLOT_TSTDC, kTsWrite, {{1, log}, {2, const_cast<char*>(line.data())}, {3, length}},
             {kResp});
  prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
  return 0;
}
