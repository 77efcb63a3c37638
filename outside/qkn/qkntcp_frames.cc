/*
 * Turns the text of the two installation files into maps keyed by server name. parse_map and
 * parse_keys each hand a lambda to each_line, which splits the text, checks the tag and stops at
 * the first refusal. Entries stored before a bad line stay in `out`, so a false return does not
 * mean an empty map.
 */
#include "outside/qkn/qkntcp_frames.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

namespace qrv::qkn {

namespace {

using tls::trimmed;

bool server_name(const std::string& tag) {
  if (tag.size() < 4 || tag.size() > 11 || tag.compare(0, 3, "ZJ-") != 0) return false;
  return std::all_of(tag.begin() + 3, tag.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Calls `take(tag, value)` for each line; false at the first bad line.
template <typename Take>
bool each_line(const std::string& text, const char* file, std::string* why, Take take) {
  size_t pos = 0;
  // Empty text still gets one pass, which sees a blank line and ends with true and nothing taken.
  for (int line = 1; pos < text.size() || line == 1; ++line) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (!l.empty() && l[0] != '#') {
      // The first "=" splits, so a value may contain another; without one the tag stays empty and
      // server_name refuses it.
      size_t eq = l.find('=');
      std::string tag = eq == std::string::npos ? "" : trimmed(l.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : trimmed(l.substr(eq + 1));
      if (!server_name(tag) || value.empty() || !take(tag, value)) {
        *why = std::string("bad line ") + std::to_string(line) + " in " + file;
        return false;
      }
    }
    if (end >= text.size()) break;
  }
  return true;
}

}  // namespace

bool parse_map(const std::string& text, std::map<std::string, Address>* out, std::string* why) {
  return each_line(text, "qkntcp.cfg", why, [&](const std::string& tag, const std::string& v) {
    Address a;
    if (!tls::host_port(v, &a) || out->count(tag)) return false;
    (*out)[tag] = a;
    return true;
  });
}

bool parse_keys(const std::string& text, std::map<std::string, std::string>* out,
                std::string* why) {
  return each_line(text, "qkntcp.key", why, [&](const std::string& tag, const std::string& v) {
    std::string key;
    // A repeated tag is refused before its value is decoded, and the first key stays.
    if (out->count(tag) || !tls::hex_key(v, &key)) return false;
    (*out)[tag] = key;
    return true;
  });
}

}  // namespace qrv::qkn
