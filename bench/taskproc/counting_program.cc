// BENCHPRG: adds 1 to the 64-bit counter at the start of the file BENCH_COUNTER names
// (mapped shared), and returns. The program of the dispatch benchmark's empty transaction.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "api/vosk.hpp"

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);
std::atomic<uint64_t>* counter = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t BENCHPRG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  if (counter == nullptr) {
    const char* path = std::getenv("BENCH_COUNTER");
    int fd = path != nullptr ? ::open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return 0;
    counter = static_cast<std::atomic<uint64_t>*>(p);
  }
  counter->fetch_add(1);
  return 0;
}
