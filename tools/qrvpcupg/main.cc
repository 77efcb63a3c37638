/*
 * Passes the command line, with a limit of 254, to QRVPCUPG and turns its result into the process
 * exit code.
 */
#include "region/skeleton/exit_code.h"
#include "tools/qrvpcupg/qrvpcupg.h"

int main(int argc, char** argv) {
  return qrv::skel::exit_code(QRVPCUPG(qrv::tools::command_param(argc, argv, 254)));
}
