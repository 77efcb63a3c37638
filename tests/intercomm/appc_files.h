// The APPC files of a test installation: the key RA01LU proves itself with, and a private
// (0600) file the APPC layer accepts.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace qrv::shiptest {

inline constexpr char kKeyA[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline void write_private(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

}  // namespace qrv::shiptest
