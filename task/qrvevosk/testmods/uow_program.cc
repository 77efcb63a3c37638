// A test program that changes two recoverable files through the record file handler. The
// files are UOW_FILE_A and UOW_FILE_B (indexed, 8-byte records, 4-byte keys at 0); UOW_STEPS
// is a ";" list of
//   put KKKKVVVV   writes or rewrites the record in both files
//   sync           the syncpoint command
//   abend CODE     the abend command
//   wait FIFO      creates FIFO.ready, then waits for a line on the named pipe FIFO
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "platform/rfh/rfh.h"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

bool put(const char* file, const std::string& record) {
  uint8_t area[8];
  qrv::rfh::ControlBlock cb;
  cb.organisation = qrv::rfh::kIndexed;
  qrv::rfh::set_name(&cb, file, std::strlen(file));
  qrv::rfh::set_max_length(&cb, 8);
  cb.record_area = area;
  qrv::rfh::call(qrv::rfh::kOpenInputOutput, &cb);
  if (!qrv::rfh::status_is(cb, "00")) return false;
  std::memcpy(area, record.data(), 8);
  qrv::rfh::set_current_length(&cb, 8);
  qrv::rfh::call(qrv::rfh::kReadRandomLock, &cb);
  const bool exists = qrv::rfh::status_is(cb, "00");
  std::memcpy(area, record.data(), 8);
  qrv::rfh::set_current_length(&cb, 8);
  qrv::rfh::call(exists ? qrv::rfh::kRewrite : qrv::rfh::kWrite, &cb);
  const bool ok = qrv::rfh::status_is(cb, "00");
  qrv::rfh::call(qrv::rfh::kClose, &cb);
  return ok;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t UOWPROG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const char* a = std::getenv("UOW_FILE_A");
  const char* b = std::getenv("UOW_FILE_B");
  const char* steps = std::getenv("UOW_STEPS");
  if (a == nullptr || b == nullptr || steps == nullptr) return 0;
  std::stringstream in(steps);
  std::string step;
  while (std::getline(in, step, ';')) {
    std::stringstream words(step);
    std::string verb, arg;
    words >> verb >> arg;
    int r = VOSK_CONTINUE;
    if (verb == "put" && arg.size() == 8) {
      if (!put(a, arg) || !put(b, arg)) r = vosk_abend(prog.raw(), "UOWP", 0, 0);
    } else if (verb == "sync") {
      r = vosk_syncpoint(prog.raw(), 0);
    } else if (verb == "wait") {
      int ready = ::open((arg + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (ready >= 0) ::close(ready);
      int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
      char c;
      if (fd >= 0) {
        while (::read(fd, &c, 1) == 1 && c != '\n') {
        }
        ::close(fd);
      }
    } else if (verb == "abend") {
      arg.resize(4, ' ');
      r = vosk_abend(prog.raw(), arg.c_str(), 0, 0);
    }
    if (r != VOSK_CONTINUE) return 0;
  }
  return 0;
}
