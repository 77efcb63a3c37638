/*
 * Turns program arguments into the fixed-size parameter block and back, and builds the message
 * lines the tools show. command_param and param_text share one layout, a big-endian length
 * followed by blank-padded text. The rest are stateless text helpers; setup_check prints through
 * say, and config_error_line builds on config_status_text.
 */
#include "tools/common/tool_common.h"

#include <cstdio>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "region/skeleton/command_line.h"

namespace qrv::tools {

CommandParam command_param(int argc, char** argv, size_t max) {
  if (max > sizeof(CommandParam::text)) max = sizeof(CommandParam::text);
  std::string text = skel::command_text(argc, argv, max);
  CommandParam p;
  // Blanks go in first so the bytes beyond the copied text are defined. The copy relies on
  // command_text keeping to max, which was capped at the field size above.
  std::memset(p.text, ' ', sizeof p.text);
  std::memcpy(p.text, text.data(), text.size());
  store_be16(p.length, static_cast<uint16_t>(text.size()));
  return p;
}

std::string param_text(const CommandParam& p) {
  size_t n = load_be16(p.length);
  // The length field can hold up to 65535, so it is capped before it is used to read the 256-byte
  // text.
  if (n > sizeof p.text) n = sizeof p.text;
  return std::string(p.text, n);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string file_error_line(uint8_t result, const uint8_t status[2]) {
  // Only the last two digits survive: 112 gives "12", and 105 gives a blank and "5".
  char nn[3] = {static_cast<char>(result / 10 % 10 + '0'), static_cast<char>(result % 10 + '0'), 0};
  if (nn[0] == '0') nn[0] = ' ';
  std::string ss(reinterpret_cast<const char*>(status), 2);
  return std::string("File error - result = ") + nn + " status = " + ss;
}

int32_t setup_check(int32_t code) {
  if (code == 0) return 0;
  const char* text = "";
  switch (code) {
    case 10: text = "Invalid ZJDIR environment variable specified"; break;
    case 11: text = "Module qrv0utl not found"; break;
    case 12: text = "Invalid region directory specified"; break;
    case 13: text = "Directory files\\reg or files\\sys not found"; break;
    default: break;
  }
  std::string message(text);
  // An unlisted code keeps the empty text, so its line carries 60 blanks.
  message.resize(60, ' ');
  say("setup error: " + message);
  return code;
}

std::string config_status_text(uint16_t status, uint16_t detail) {
  static const char* const kTexts[] = {"Region not found", "Invalid tag found", "File not found",
                                       "File create error", "File open error", "File read error",
                                       "File write error"};
  if (status >= 1 && status <= 7) return kTexts[status - 1];
  return "status " + std::to_string(status) + " detail " + std::to_string(detail);
}

std::string config_error_line(uint16_t status, uint16_t detail) {
  return "Configuration file error : " + config_status_text(status, detail);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace qrv::tools
