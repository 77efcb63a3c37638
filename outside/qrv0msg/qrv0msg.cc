// qrv0msg: the message file and the three ways a message is routed.
//
// File format: one message a line, "CCNNNN S text" (two letters, four digits, severity I, W,
// E or S, then the text with %1 to %9 for the inserts); "#" starts a comment, blank lines are
// skipped. Any other line makes the open fail.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "global/calls/msgblock.h"
#include "platform/bytes/bytes.h"
#include "platform/common/message_log.h"
#include "platform/common/export.h"

namespace qrv::msg {
namespace {

struct Message {
  char severity;
  std::string text;
};

bool g_open = false;
std::map<std::string, Message> g_messages;

std::string message_file_path() {
  const char* env = std::getenv("ZJMSGF");
  if (env != nullptr && *env != '\0') return env;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&message_file_path), &info) == 0 || info.dli_fname == nullptr)
    return "";
  std::string lib(info.dli_fname);
  size_t slash = lib.rfind('/');
  std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
  return dir + "/../share/qrvmsg.txt";
}

bool letter(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool parse_line(const std::string& raw, std::map<std::string, Message>* out) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos || line[b] == '#') return true;
  line = line.substr(b);
  if (line.size() < 9 || !letter(line[0]) || !letter(line[1])) return false;
  for (int i = 2; i < 6; ++i)
    if (!digit(line[i])) return false;
  char sev = line[7];
  if (line[6] != ' ' || (sev != 'I' && sev != 'W' && sev != 'E' && sev != 'S')) return false;
  if (line.size() > 8 && line[8] != ' ') return false;
  std::string text = line.size() > 9 ? line.substr(9) : "";
  std::string key = line.substr(0, 6);
  if (out->count(key) != 0) return false;
  (*out)[key] = Message{sev, text};
  return true;
}

// Control bytes and DEL never reach the console or the log.
void clean(std::string* s) {
  for (char& c : *s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
}

// Inserts 1 to 4 may be the skeleton's 32-byte areas, full without a NUL; an insert after
// them is a text ending in NUL (a piece of an operator message is longer than an area).
std::string insert_text(const MsgBlock* b, int n) {
  int count = load_be16(b->insert_count);
  if (n < 1 || n > count || n > kMaxInserts || b->inserts[n - 1] == nullptr) return "";
  const char* p = b->inserts[n - 1];
  const size_t max = n <= 4 ? kInsertSize : sizeof b->text;
  size_t len = 0;
  while (len < max && p[len] != '\0') ++len;
  return std::string(p, len);
}

bool on(const MsgBlock* b, int offset) { return b->switches[offset - 6] == '1'; }

// Routes a finished text by switches +6, +7 and +9.
void route(MsgBlock* b, std::string text) {
  clean(&text);
  if (on(b, kSwitchReturnText)) {
    size_t n = text.size() < 256 ? text.size() : 256;
    std::memset(b->text, ' ', sizeof b->text);
    std::memcpy(b->text, text.data(), n);
    store_be16(b->text_length, static_cast<uint16_t>(n));
  }
  if (on(b, kSwitchConsole)) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (on(b, kSwitchLog)) append_message_log(text);
}

std::string identifier(const MsgBlock* b) { return std::string(b->letters, 2) + std::string(b->number, 4); }

bool identifier_set(const MsgBlock* b) {
  for (int i = 0; i < 2; ++i)
    if (b->letters[i] != ' ' && b->letters[i] != '\0') return true;
  for (int i = 0; i < 4; ++i)
    if (b->number[i] != ' ' && b->number[i] != '\0') return true;
  return false;
}

}  // namespace
}  // namespace qrv::msg

using namespace qrv::msg;

// The load call: nothing to do until the file is opened.
QRV_EXPORT int32_t QRV0MSG() { return 0; }

QRV_EXPORT int32_t MGOPENFILERO(MsgBlock* block) {
  (void)block;
  g_open = false;
  g_messages.clear();
  std::string path = message_file_path();
  if (path.empty()) return 2;
  std::ifstream in(path);
  if (!in) return 2;
  std::map<std::string, Message> messages;
  std::string line;
  while (std::getline(in, line))
    if (!parse_line(line, &messages)) return 13;
  g_messages.swap(messages);
  g_open = true;
  return 0;
}

QRV_EXPORT int32_t MGGETMSG(MsgBlock* block) {
  if (block == nullptr) return 1;
  if (!g_open) return 2;
  auto it = g_messages.find(identifier(block));
  if (it == g_messages.end()) return 3;
  std::string body;
  const std::string& t = it->second.text;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
      body += insert_text(block, t[i + 1] - '0');
      ++i;
    } else {
      body += t[i];
    }
  }
  route(block, "ZJ" + identifier(block) + it->second.severity + " " + body);
  return 0;
}

// A substitute message when the file cannot give one: "ZJ", the identifier and "E", then
// each insert after a blank.
QRV_EXPORT int32_t MGBUILDERRMSG(MsgBlock* block) {
  if (block == nullptr) return 1;
  std::string text = "ZJ";
  if (identifier_set(block)) text += identifier(block) + "E";
  int count = qrv::load_be16(block->insert_count);
  for (int n = 1; n <= count && n <= kMaxInserts; ++n) text += " " + insert_text(block, n);
  route(block, text);
  return 0;
}

QRV_EXPORT int32_t MGCLOSEFILE(MsgBlock* block) {
  (void)block;
  g_open = false;
  g_messages.clear();
  return 0;
}
