/*
 * Fills one message block and passes it to the message module by entry name. A program calls load,
 * then open, then pairs of set and a routing call, and close at the end. The routing calls all go
 * through get, which falls back in two stages: the module's own substitute message, then one built
 * here when the module cannot be called. The letters stay in the block from one message to the
 * next.
 */
#include "region/skeleton/messages.h"

#include <cstdio>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"

namespace qrv::skel {

using msg::MsgBlock;

Messages::Messages(const char* letters) {
  std::memset(&block_, ' ', sizeof block_);
  std::memset(areas_, 0, sizeof areas_);
  for (auto& p : block_.inserts) p = nullptr;
  for (int i = 0; i < 4; ++i) block_.inserts[i] = areas_[i];
  store_be16(block_.insert_count, 0);
  store_be16(block_.text_length, 0);
  set_letters(letters);
}

void Messages::set_letters(const char* letters) {
  block_.letters[0] = letters[0];
  block_.letters[1] = letters[1];
}

std::string Messages::four_digits(int64_t n) {
  // The sign is dropped and only the last four digits stay: -999 gives "0999" and 123456 gives
  // "3456".
  if (n < 0) n = -n;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(n % 10000));
  return buf;
}

void Messages::prepare() {
  // The block holds addresses inside this object, so a plain copy would still point into its
  // source until this runs.
  for (int i = 0; i < 4; ++i) block_.inserts[i] = areas_[i];
  store_be16(block_.insert_count, 0);
  std::memset(block_.switches, ' ', sizeof block_.switches);
  msg::switch_at(block_, msg::kSwitchConsole) = '1';
}

int32_t Messages::call(const char* entry, bool* called) {
  // A result of -1 alone does not tell a failed call from an entry's own -1; `called` does.
  int32_t rc = -1;
  *called = call_by_name(entry, &rc, &block_).ok();
  return *called ? rc : -1;
}

void Messages::load() {
  int32_t rc = 0;
  (void)call_by_name(msg::kQrv0Msg, &rc);
}

// Without the message module: the substitute form, written here.
void Messages::fallback() {
  // Letters ST, number 0002 and insert REGION1 give "ZJST0002E REGION1". The severity is E for any
  // message, since the real one is not known here.
  std::string text = "ZJ" + std::string(block_.letters, 2) + std::string(block_.number, 4) + "E";
  int count = load_be16(block_.insert_count);
  for (int i = 0; i < count && i < 4; ++i) {
    size_t n = 0;
    while (n < msg::kInsertSize && areas_[i][n] != '\0') ++n;
    text += " " + std::string(areas_[i], n);
  }
  // Control characters in an insert, line ends among them, become '?', so the message stays on one
  // line.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (msg::switch_at(block_, msg::kSwitchReturnText) == '1') {
    size_t n = text.size() < 256 ? text.size() : 256;
    std::memcpy(block_.text, text.data(), n);
    store_be16(block_.text_length, static_cast<uint16_t>(n));
  }
  if (msg::switch_at(block_, msg::kSwitchConsole) == '1') {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}

void Messages::open() {
  prepare();
  bool called = false;
  // A module that cannot be called gives -1 and takes the same path as a file that does not open.
  if (call(msg::kMgOpenFileRO, &called) == 0) return;
  std::memset(areas_[0], 0, msg::kInsertSize);
  std::memcpy(areas_[0], "Message file missing.", 21);
  store_be16(block_.insert_count, 1);
  std::string letters(block_.letters, 2), number(block_.number, 4);
  // Six bytes clear the letters and the number together, which relies on the number following the
  // letters directly in the block. Both were saved above and are put back for the program's next
  // message.
  std::memset(block_.letters, ' ', 6);
  call(msg::kMgBuildErrMsg, &called);
  if (!called) fallback();
  std::memcpy(block_.letters, letters.data(), 2);
  std::memcpy(block_.number, number.data(), 4);
}

void Messages::close() {
  bool called = false;
  call(msg::kMgCloseFile, &called);
}

void Messages::set(const char* number, std::initializer_list<std::string> inserts) {
  // Copies exactly four characters, so the number must have at least four.
  std::memcpy(block_.number, number, 4);
  int n = 0;
  for (const std::string& s : inserts) {
    if (n == 4) break;
    std::memset(areas_[n], 0, msg::kInsertSize);
    // An insert as long as the area fills it without an ending zero, so readers must stop at
    // kInsertSize. A fifth insert is dropped.
    std::memcpy(areas_[n], s.data(), s.size() < msg::kInsertSize ? s.size() : msg::kInsertSize);
    ++n;
  }
  store_be16(block_.insert_count, static_cast<uint16_t>(n));
}

void Messages::get(const char* switches) {
  std::memset(block_.switches, ' ', sizeof block_.switches);
  // Each digit is a switch number, so "79" sets switches 7 and 9. Clearing first keeps the last
  // message's routing out of this one.
  for (const char* s = switches; *s; ++s) msg::switch_at(block_, *s - '0') = '1';
  bool called = false;
  if (call(msg::kMgGetMsg, &called) == 0) return;
  // This call sets `called` again, so the fallback below also serves when only the second entry
  // cannot be called.
  if (called) call(msg::kMgBuildErrMsg, &called);
  if (!called) fallback();
}

void Messages::show() { get("9"); }
void Messages::show_and_log() { get("79"); }
void Messages::log_only() { get("7"); }

std::string Messages::text(bool console) {
  // Cleared first, so an earlier message's text does not come back when no new text is stored.
  store_be16(block_.text_length, 0);
  get(console ? "69" : "6");
  size_t n = load_be16(block_.text_length);
  if (n > sizeof block_.text) n = sizeof block_.text;
  return std::string(block_.text, n);
}

void config_status_report(Messages& m, uint16_t status, uint16_t detail, const char* letters,
                          int first) {
  // A copy is needed: letters() points into the block that set_letters is about to overwrite.
  std::string saved(m.letters(), 2);
  m.set_letters(letters);
  if (status >= 1 && status <= 7) {
    bool with_detail = status != 1 && status != 3;
    if (with_detail)
      m.set(first + status - 1, {Messages::four_digits(detail)});
    else
      m.set(first + status - 1, {});
  }
  m.show_and_log();
  m.set_letters(saved.c_str());
}

}  // namespace qrv::skel
