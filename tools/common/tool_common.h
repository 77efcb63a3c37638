// What the off-line tools share: their command parameter, the definition-file error line,
// the set-up check and the configuration status texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv::tools {

// Exit codes the tools share.
inline constexpr int32_t kExitConfig = 6;     // the configuration cannot be read or created
inline constexpr int32_t kExitWords = 8;      // usage text or a parameter error
inline constexpr int32_t kExitFailed = 12;    // the work was not done

// The parameter a tool's main entry takes: a 16-bit big-endian length and the text.
struct CommandParam {
  uint8_t length[2];
  char text[256];
};

// The program's arguments joined by single blanks, cut at `max` (at most 256) characters.
CommandParam command_param(int argc, char** argv, size_t max);
// The parameter's text (its length, at most 256 characters).
std::string param_text(const CommandParam& p);

// Shows one line on standard output at once.
void say(const std::string& line);

// "File error - result = NN status = SS": NN the access module's result as two digits, a
// leading zero shown as a blank; SS its two status characters.
std::string file_error_line(uint8_t result, const uint8_t status[2]);

// The set-up check: 0 passes; another code shows "setup error: " and the code's text
// (60 characters) and is returned.
int32_t setup_check(int32_t code);

// The configuration service's status as the tools name it: "Region not found" ...
// "File write error" for 1 to 7; "status N detail M" for any other.
std::string config_status_text(uint16_t status, uint16_t detail);
// "Configuration file error : " and that text.
std::string config_error_line(uint16_t status, uint16_t detail);

// `s` with its letters a-z upper-cased.
std::string upper(std::string s);
// `s` without its trailing blanks.
std::string trim_right(std::string s);

}  // namespace qrv::tools
