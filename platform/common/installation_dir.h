// The installation directory as every program takes it from the environment.
#pragma once

#include <string>

namespace qrv {

// ZJDIR (up to its first blank) followed by `sub`; "" and `why` when ZJDIR is not set.
std::string installation_dir(const char* sub, std::string* why);

}  // namespace qrv
