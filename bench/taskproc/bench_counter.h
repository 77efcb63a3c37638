// The counter the benchmark programs add to: the 64-bit word at the start of the file
// BENCH_COUNTER names, mapped shared once per process. nullptr when it cannot be mapped.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace qrv::bench {

inline std::atomic<uint64_t>* bench_counter() {
  static std::atomic<uint64_t>* counter = nullptr;
  if (counter == nullptr) {
    const char* path = std::getenv("BENCH_COUNTER");
    int fd = path != nullptr ? ::open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    counter = static_cast<std::atomic<uint64_t>*>(p);
  }
  return counter;
}

}  // namespace qrv::bench
