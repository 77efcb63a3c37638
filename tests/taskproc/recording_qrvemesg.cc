// A QRVEMESG for the task-process tests: registers a KJXMSGSR that appends each message to
// the file ZJMSGREC names, one line "ID DEST insert|insert|...", and sends nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "global/calls/msgblock.h"
#include "platform/bytes/bytes.h"
#include "platform/common/export.h"
#include "task/records/exec_vector.h"

namespace {

int32_t record_message(qrv::msg::MsgBlock* m) {
  const char* path = std::getenv("ZJMSGREC");
  if (path == nullptr) return 0;
  std::string line = std::string(m->letters, 2) + std::string(m->number, 4) + " " +
                     std::string(m->switches + 6, 4) + " ";
  for (int i = 0; i < qrv::load_be16(m->insert_count); ++i) {
    line += (i ? "|" : "") + std::string(m->inserts[i]);
  }
  line += "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

}  // namespace

QRV_EXPORT int32_t QRVEMESG(qrv::ExecVector* v) {
  v->slots[static_cast<int>(qrv::Slot::Msgsr)] = reinterpret_cast<vosk_proc>(&record_message);
  return 0;
}
