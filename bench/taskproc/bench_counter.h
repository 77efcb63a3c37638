// The counter the benchmark programs add to: the 64-bit word at the start of the file
// BENCH_COUNTER names, mapped shared once per process. A program's static data is fresh at
// every load, so the address is kept in the process's environment (BENCH_COUNTER_AT), which
// outlives the module: mapping and faulting the page in at every start would be measured
// with the transaction. nullptr when it cannot be mapped.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace qrv::bench {

inline std::atomic<uint64_t>* bench_counter() {
  if (const char* at = std::getenv("BENCH_COUNTER_AT")) {
    return reinterpret_cast<std::atomic<uint64_t>*>(std::strtoull(at, nullptr, 16));
  }
  const char* path = std::getenv("BENCH_COUNTER");
  int fd = path != nullptr ? ::open(path, O_RDWR | O_CLOEXEC) : -1;
  if (fd < 0) return nullptr;
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  char text[32];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  ::setenv("BENCH_COUNTER_AT", text, 1);
  return static_cast<std::atomic<uint64_t>*>(p);
}

}  // namespace qrv::bench
