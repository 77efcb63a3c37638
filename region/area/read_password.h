// Reads a password from the controlling terminal without echo (the "/p" switch given
// without a value), so that it appears on no command line.
#pragma once

#include <string>

namespace qrv::area {

// The line typed after `prompt`, without its newline; "" when there is no terminal.
std::string read_password(const char* prompt);

}  // namespace qrv::area
