// What QKNTCP reads from outside: the frames inside a TLS stream (a 4-byte big-endian length,
// then the message) and the installation's two files, qkntcp.cfg ("ZJ-RB = host:port") and
// qkntcp.key ("ZJ-RB = <64 hex digits>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qrv::qkn {

// The longest frame a peer may announce; a longer one ends the connection.
inline constexpr uint32_t kMaxFrame = 1u << 20;

// Takes the first whole frame off `in`: 0 and the message (at most `size` bytes copied,
// `longer` when it held more), EAGAIN while it is incomplete, EPROTO for an empty or oversized
// frame (`why` says which).
int take_frame(std::string* in, void* buffer, size_t size, size_t* length, bool* longer,
               std::string* why);

// `length` bytes of `data` as one frame.
std::string make_frame(const void* data, size_t length);

struct Address {
  std::string host;
  uint16_t port = 0;
};

// "TAG = value" lines, "#" comments and blank lines; a tag is a server name ("ZJ-" and 1 to 8
// letters or digits). False and `why` (the line number, never the value) on a bad line.
bool parse_map(const std::string& text, std::map<std::string, Address>* out, std::string* why);
bool parse_keys(const std::string& text, std::map<std::string, std::string>* out,
                std::string* why);

}  // namespace qrv::qkn
