#include "outside/qkn/qkntcp_frames.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

namespace qrv::qkn {

int take_frame(std::string* in, void* buffer, size_t size, size_t* length, bool* longer,
               std::string* why) {
  if (in->size() < 4) return EAGAIN;
  const auto* p = reinterpret_cast<const uint8_t*>(in->data());
  uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  if (n == 0 || n > kMaxFrame) {
    *why = n == 0 ? "empty frame" : "oversized frame of " + std::to_string(n) + " bytes";
    return EPROTO;
  }
  if (in->size() - 4 < n) return EAGAIN;
  size_t copied = std::min<size_t>(n, size);
  std::memcpy(buffer, in->data() + 4, copied);
  *length = copied;
  *longer = n > size;
  in->erase(0, size_t{n} + 4);
  return 0;
}

std::string make_frame(const void* data, size_t length) {
  std::string f(4 + length, '\0');
  uint32_t n = htonl(static_cast<uint32_t>(length));
  std::memcpy(f.data(), &n, 4);
  std::memcpy(f.data() + 4, data, length);
  return f;
}

namespace {

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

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
  for (int line = 1; pos < text.size() || line == 1; ++line) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (!l.empty() && l[0] != '#') {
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

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parse_map(const std::string& text, std::map<std::string, Address>* out, std::string* why) {
  return each_line(text, "qkntcp.cfg", why, [&](const std::string& tag, const std::string& v) {
    size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return false;
    std::string port = v.substr(colon + 1);
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    unsigned long p = std::stoul(port);
    if (p == 0 || p > 65535) return false;
    std::string host = v.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || out->count(tag)) return false;
    (*out)[tag] = Address{host, static_cast<uint16_t>(p)};
    return true;
  });
}

bool parse_keys(const std::string& text, std::map<std::string, std::string>* out,
                std::string* why) {
  return each_line(text, "qkntcp.key", why, [&](const std::string& tag, const std::string& v) {
    if (v.size() != 64 || out->count(tag)) return false;
    std::string key(32, '\0');
    for (size_t i = 0; i < 32; ++i) {
      int hi = hex(v[2 * i]), lo = hex(v[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      key[i] = static_cast<char>(hi << 4 | lo);
    }
    (*out)[tag] = key;
    return true;
  });
}

}  // namespace qrv::qkn
