// qrvpbms: imports one mapset of BMS macros and generates its load module and the C/C++
// header of its symbolic maps.
#include <cstdio>
#include <string>

#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/setup.h"
#include "tools/qrvpbms/import.h"

int main(int argc, char** argv) {
  using namespace qrv;
  skel::save_start_directory();
  if (int32_t s = skel::startup_setup(); s != 0) return skel::exit_code(s);
  // Relative macro file names are the user's.
  skel::restore_start_directory();
  int32_t result = bms_import::run_program(
      skel::command_text(argc, argv, 255), [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
      });
  std::fflush(stdout);
  return skel::exit_code(result);
}
