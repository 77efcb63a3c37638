// SIGNPGM: the sign-on form of the DEMO (transaction SIGN). A conversational program: the
// operator types a user id, a password and, to change it, a new password (both fields are
// not displayed).
//
//   ENTER  signs on; the message line shows "SIGNED ON AS user AT terminal" or the refusal
//   PF2    signs off
//   CLEAR  leaves
#include <cstring>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "samples/demo/demo_screen.h"

namespace {

using namespace demo;

unsigned char ws[256];
vosk::Program prog(ws, sizeof ws);

// Screen positions of the field attributes.
constexpr int kUserRow = 2, kPasswordRow = 3, kNewRow = 4, kColumn = 15;

// Shown by the next form that is sent. It outlives a single call, so SIGNPGM empties it on entry.
std::string message;

// Builds the whole screen anew each time. No typed value is put back, so the operator finds empty
// fields after every answer.
std::string form() {
  std::string s;
  s += at(0, 28) + field(kProtected | kBright) + "DEMO - SIGN ON";
  s += at(kUserRow, 1) + field(kProtected) + "User:";
  // The protected field that follows the eight positions ends the input field, so typing cannot
  // run on past it; the two password fields are closed in the same way.
  s += at(kUserRow, kColumn) + field(kModified) + "\x13" + std::string(8, '\0') + field(kProtected);
  s += at(kPasswordRow, 1) + field(kProtected) + "Password:";
  s += at(kPasswordRow, kColumn) + field(kDark) + std::string(8, '\0') + field(kProtected);
  s += at(kNewRow, 1) + field(kProtected) + "New password:";
  s += at(kNewRow, kColumn) + field(kDark) + std::string(8, '\0') + field(kProtected);
  s += at(6, 1) + field(kProtected | kBright) + message;
  s += at(22, 1) + field(kProtected) + "ENTER sign on  PF2 sign off  CLEAR leave";
  return s;
}

// Gives exactly eight characters: "joe" gets five blanks, a longer value is cut after the eighth,
// and an empty one becomes all blanks.
std::string padded8(std::string s) {
  s = trim(s);
  s.resize(8, ' ');
  return s;
}

// Reads the responses of the latest command, so call it before issuing another one. The result
// looks like "SIGN-ON REFUSED, RESPONSE 70/2".
std::string refusal(const char* what) {
  return std::string(what) + " REFUSED, RESPONSE " + std::to_string(vosk::resp(prog.eib())) + "/" +
         std::to_string(vosk::resp2(prog.eib()));
}

void sign_on(const std::map<int, std::string>& typed) {
  auto value = [&](int row) {
    // A field that is absent from the input counts as empty.
    auto it = typed.find(data_at(row, kColumn));
    return it != typed.end() ? it->second : std::string();
  };
  std::string user = padded8(value(kUserRow));
  std::string password = value(kPasswordRow), fresh = value(kNewRow);
  // Tested before the padding, which would turn an empty field into eight blanks. A field left
  // empty is passed as a null pointer.
  const bool has_password = !trim(password).empty(), has_new = !trim(fresh).empty();
  password = padded8(password);
  fresh = padded8(fresh);
  vosk_sign_on(prog.raw(), user.data(), has_password ? password.data() : nullptr,
               has_new ? fresh.data() : nullptr);
  // Kept in locals because vosk_assign below is a command of its own, and the last line still
  // needs the answer to the sign-on.
  const uint32_t resp = vosk::resp(prog.eib()), resp2 = vosk::resp2(prog.eib());
  password.assign(password.size(), '\0');
  fresh.assign(fresh.size(), '\0');
  // Response 70 with 4 is treated as signed on: the operator gets the normal message with a note
  // that the new password was not stored.
  if (resp != 0 && !(resp == 70 && resp2 == 4)) {
    message = refusal("SIGN-ON");
    return;
  }
  // Fixed-length fields without a terminating zero, hence the explicit lengths 8 and 4 where they
  // become strings.
  char who[8], terminal[4];
  vosk_option list[3];
  vosk_option_at(&list[0], 80, who);
  vosk_option_at(&list[1], 26, terminal);
  vosk_option_end(&list[2]);
  vosk_assign(prog.raw(), list);
  message = "SIGNED ON AS " + trim(std::string(who, 8)) + " AT " + trim(std::string(terminal, 4));
  if (resp != 0) message += "; THE NEW PASSWORD WAS NOT STORED";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t SIGNPGM(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  // The program tests every answer itself.
  vosk_reg_entry list[5];
  // Response 70 has to be among these, since sign_on examines it after the call. The fifth entry
  // of the list is taken by the end mark.
  vosk_reg(&list[0], 2, 0);
  vosk_reg(&list[1], 17, 0);
  vosk_reg(&list[2], 70, 0);
  vosk_reg(&list[3], 71, 0);
  vosk_list_end(&list[4]);
  vosk_ignore_condition(prog.raw(), list);
  message.clear();
  static unsigned char in[512];
  for (;;) {
    // Every pass starts by sending the form, so the branches below only have to set the message.
    if (send_screen(prog, form()) == VOSK_RETURN) return 0;
    const int n = receive_screen(prog, in, sizeof in);
    if (n < 0) return 0;
    const unsigned char aid = prog.eib().eibaid;
    if (aid == kClear) break;
    if (aid == kPf2) {
      vosk_sign_off(prog.raw());
      message = vosk::resp(prog.eib()) == 0 ? "SIGNED OFF" : refusal("SIGN-OFF");
    } else if (aid == kEnter) {
      sign_on(typed_fields(in, n));
    } else {
      message = "KEY NOT DEFINED";
    }
    // The buffer is static and holds what was typed; without this the passwords would stay in it
    // while the form waits for the next input.
    std::memset(in, 0, sizeof in);
  }
  std::memset(in, 0, sizeof in);
  return 0;
}
