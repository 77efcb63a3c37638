// A fault-injecting record file handler for tests: found before the real rfh.so through
// ZJMODP, it passes every call on to the real handler except
//   - the N-th delete (X'FAF7') when FC_FAIL_DELETE holds N, answered "30" without deleting;
//   - writes (X'FAF3') into one file, answered "30" without writing, while a fault is set:
//     "NAME N" fails the N-th write into the file whose name ends in NAME (any case) counted
//     from when the fault was set, "NAME" every write into it. The fault is FC_FAIL_WRITE,
//     or the first line of the file FC_FAIL_WRITE_FILE names while that file exists (so a
//     running process can be given one).
#include <dlfcn.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/common/export.h"
#include "platform/rfh/rfh.h"

namespace {

void* real(const char* entry) {
  static void* handle = dlopen(QRV_REAL_RFH, RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? dlsym(handle, entry) : nullptr;
}

int deletes = 0;

// The file name of each open handle, from its open.
std::map<uint32_t, std::string>& names() {
  static std::map<uint32_t, std::string> n;
  return n;
}

std::string write_fault() {
  if (const char* f = std::getenv("FC_FAIL_WRITE")) return f;
  const char* path = std::getenv("FC_FAIL_WRITE_FILE");
  std::string line;
  if (path != nullptr) {
    std::ifstream in(path);
    std::getline(in, line);
  }
  return line;
}

bool ends_in(const std::string& name, const std::string& tail) {
  return !tail.empty() && name.size() >= tail.size() &&
         ::strcasecmp(name.c_str() + name.size() - tail.size(), tail.c_str()) == 0;
}

bool fail_write(const qrv::rfh::ControlBlock& cb) {
  static std::string armed;
  static int writes = 0;
  const std::string fault = write_fault();
  if (fault != armed) armed = fault, writes = 0;
  std::istringstream in(fault);
  std::string file;
  int n = 0;
  in >> file >> n;
  auto it = names().find(cb.handle);
  if (it == names().end() || !ends_in(it->second, file)) return false;
  ++writes;
  return n == 0 || writes == n;
}

}  // namespace

QRV_EXPORT int32_t RFH(uint16_t operation, qrv::rfh::ControlBlock* cb) {
  using namespace qrv::rfh;
  if (operation == kDelete && cb != nullptr) {
    const char* n = std::getenv("FC_FAIL_DELETE");
    if (n != nullptr && ++deletes == std::atoi(n)) {
      cb->status[0] = '3';
      cb->status[1] = '0';
      return 0;
    }
  }
  if (operation == kWrite && cb != nullptr && fail_write(*cb)) {
    cb->status[0] = '3';
    cb->status[1] = '0';
    return 0;
  }
  auto fn = reinterpret_cast<int32_t (*)(uint16_t, ControlBlock*)>(real("RFH"));
  const int32_t rc = fn != nullptr ? fn(operation, cb) : 1;
  const bool open = operation == kOpenInput || operation == kOpenOutput || operation == kOpenInputOutput;
  if (open && cb != nullptr && status_is(*cb, kOk) && cb->file_name != nullptr) {
    const uint16_t length = static_cast<uint16_t>(cb->name_length[0] << 8 | cb->name_length[1]);
    std::string name = length != 0 ? std::string(cb->file_name, length) : std::string(cb->file_name);
    name.erase(name.find_last_not_of(' ') + 1);  // as the handler takes it
    names()[cb->handle] = name;
  }
  return rc;
}

QRV_EXPORT int32_t RFH_STATUS() {
  auto fn = reinterpret_cast<int32_t (*)()>(real("RFH_STATUS"));
  return fn != nullptr ? fn() : 1;
}

QRV_EXPORT int32_t RFH_CREATE(qrv::rfh::Attributes* a) {
  auto fn = reinterpret_cast<int32_t (*)(qrv::rfh::Attributes*)>(real("RFH_CREATE"));
  return fn != nullptr ? fn(a) : 1;
}
