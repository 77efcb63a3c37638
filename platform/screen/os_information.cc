/*
 * Asks the kernel for the window size and the environment for double-byte support, keeping no
 * state between calls.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/screen/screen.h"

namespace qrv {

bool window_size(int* rows, int* columns) {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) {
    return false;
  }
  // A terminal may answer the request with 0 rows or columns, meaning that its size is not known.
  if (ws.ws_row == 0 || ws.ws_col == 0) return false;
  *rows = ws.ws_row > 255 ? 255 : ws.ws_row;
  *columns = ws.ws_col > 255 ? 255 : ws.ws_col;
  return true;
}

bool os_information(OsInformation* out, std::string* error) {
  *out = OsInformation{};
  const char* v = std::getenv("ZJDBCS");
  if (v == nullptr || *v == '\0') return true;
  if (std::strcmp(v, "CP932") == 0) {
    out->double_byte = 1;
    return true;
  }
  *error = std::string("ZJDBCS must be CP932 or unset, not \"") + v + "\"";
  return false;
}

}  // namespace qrv
