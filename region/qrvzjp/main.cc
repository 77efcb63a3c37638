// qrvzjp: asks the console daemon for a normal shutdown (/n, the default), a quiesce (/w) or
// an immediate shutdown (/i), optionally with the user and password the region shutdown
// program signs on with. "/p" alone reads the password without echo.
#include <cstring>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "region/area/daemon_client.h"
#include "region/area/read_password.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

// Cuts at the first blank, since blanks separate the words in the daemon's buffer: "ab cd" gives
// "ab". A password typed at the prompt can hold a blank.
std::string first_word(const std::string& s) {
  size_t b = s.find(' ');
  return b == std::string::npos ? s : s.substr(0, b);
}

}  // namespace

int main(int argc, char** argv) {
  if (int32_t s = skel::startup_setup(); s != 0) return skel::exit_code(s);
  skel::Messages m("CD");
  m.load();
  cfg::CfgBlock block;
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &block);
  m.open();
  m.set_letters("CD");

  // Function 7 stands when no switch is given. With several the last one wins, so "/i /w" asks for
  // 8.
  uint32_t function = 7;
  std::string user, password;
  bool prompt = false;
  skel::CommandReader reader({"ZJ daemon and systems shutdown.", " Optional parameters:",
                              "      /n               Normal shutdown",
                              "      /i               Immediate shutdown",
                              "      /w               Quiesce",
                              "      /u{userid}       Userid for VOSK signon",
                              "      /p{password}     Password for VOSK signon"});
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    // The comma expression stores the function and returns true, which tells the reader the word
    // is known. The match is on the whole word, so "/now" is refused.
    if (skel::whole_switch(w, "N")) return function = 7, true;
    if (skel::whole_switch(w, "I")) return function = 9, true;
    if (skel::whole_switch(w, "W")) return function = 8, true;
    const char s = w.upper[1];
    if ((w.typed[0] == '/' || w.typed[0] == '-') && (s == 'U' || s == 'P')) {
      // At most eight characters are kept, in the case typed: "/uoperator1" gives "operator".
      std::string value = w.typed.substr(2, 8);
      if (s == 'U') {
        user = value;
      } else {
        password = value;
        // Follows the last /p only: "/p /pabc" does not prompt, "/pabc /p" does.
        prompt = value.empty();
      }
      return true;
    }
    return false;
  });
  // Reached after a refused word and after the usage text alike; nothing has been sent to the
  // daemon yet.
  if (!ok) {
    m.set(23, {});
    m.show();
    return 8;
  }
  // Waits until all words are accepted, so nobody types a password for a command that then fails.
  // The eight-character limit matches that of the switch.
  if (prompt) password = area::read_password("Password: ").substr(0, 8);

  int32_t result = 0;
  // The tests run left to right: the call needs a record, and status and detail mean something
  // only after the call. When the status is 0 the report routes the block as it stands.
  if (block.record == nullptr || !call_by_name(cfg::kCfgGetG, &rc, &block).ok() || block.status != 0 ||
      block.detail != 0) {
    skel::config_status_report(m, block.status, block.detail, "SI", 1812);
    m.close();
    return 6;
  }
  uint8_t buffer[64] = {};
  // Both values are needed; with only one the request goes out with an all-zero buffer. The
  // longest text is 2 + 8 + 3 + 8 = 21 bytes, well inside the 64.
  if (!user.empty() && !password.empty()) {
    const std::string text = "/P" + first_word(password) + " /U" + first_word(user);
    std::memcpy(buffer, text.data(), text.size());
  }
  result = area::daemon_call(function, 0, buffer);
  std::memset(buffer, 0, sizeof buffer);
  password.assign(password.size(), '\0');
  int code = 0;
  switch (result) {
    case 0: break;
    case -1: m.set(22, {}); m.show(); code = 1; break;
    case -2: m.set(26, {}); m.show(); code = 2; break;
    default:
      // Other results appear as four digits and also set the exit code: 300 shows as 0300 and ends
      // the program with 44.
      m.set(25, {skel::Messages::four_digits(result), "0000"});
      m.show();
      code = skel::exit_code(result);
      break;
  }
  m.close();
  return code;
}
