/*
 * Passes the command line to QRVPSDFC and exits with its result.
 */
#include "region/skeleton/exit_code.h"
#include "tools/qrvpsdfc/qrvpsdfc.h"

int main(int argc, char** argv) {
  return qrv::skel::exit_code(qrv::QRVPSDFC(qrv::tools::command_param(argc, argv, 254)));
}
