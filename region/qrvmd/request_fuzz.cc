// The daemon's request as a client's message brings it (and a client's later answers, read
// the same way): read into the 272-byte layout, then what the daemon makes of its parts: the
// console-log record and echo of a log request and the command line of a start request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "region/qrvmd/daemon.h"
#include "region/qrvmd/daemon_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::md;
  DaemonRequest r;
  read_request(data, size, &r);
  const uint16_t n = r.data_length() > kDataSize ? static_cast<uint16_t>(kDataSize) : r.data_length();
  std::string text(reinterpret_cast<const char*>(r.data()), n);
  std::string record = console_record(text, &r, 2026, 12, 27, 12345678);
  if (record.size() > 36 + kDataSize) std::abort();
  for (char c : record.substr(16)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();  // no control byte
  }
  std::string echo = console_echo(record);
  if (echo.empty() || echo.back() != '\n') std::abort();
  for (uint16_t code : {kReqTask, kReqRegionGlobal, kReqPrinter, kReqGateway}) {
    std::string line = process_arguments(r, code, "R1");
    if (line.rfind("/rR1 ", 0) != 0 || line.size() > 5 + kArgumentSize) std::abort();
    if (code != kReqGateway && line.find(' ', 5) != std::string::npos) std::abort();
  }
  return 0;
}
