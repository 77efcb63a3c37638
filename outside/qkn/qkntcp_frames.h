// What QKNTCP reads from outside: the frames inside a TLS stream (a 4-byte big-endian length,
// then the message) and the installation's two files, qkntcp.cfg ("ZJ-RB = host:port") and
// qkntcp.key ("ZJ-RB = <64 hex digits>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/tlspsk/tls_psk.h"

namespace qrv::qkn {

using tls::kMaxFrame;
using tls::take_frame;
using tls::make_frame;
using tls::Address;

// "TAG = value" lines, "#" comments and blank lines; a tag is a server name ("ZJ-" and 1 to 8
// letters or digits). False and `why` (the line number, never the value) on a bad line.
bool parse_map(const std::string& text, std::map<std::string, Address>* out, std::string* why);
bool parse_keys(const std::string& text, std::map<std::string, std::string>* out,
                std::string* why);

}  // namespace qrv::qkn
