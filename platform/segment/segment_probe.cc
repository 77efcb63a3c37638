// Test helper: attaches the segment named on the command line, prints its address, and
// exchanges words with the test that started it:
//   word 0 is the test's (read), word 1 ours (written), then we wait for word 2 and answer
//   in word 3. Exit 0 when all went as expected.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/segment/segment.h"

int main(int argc, char** argv) {
  if (argc != 2) return 10;
  uint32_t key = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
  qrv::Segment seg;
  std::string error;
  if (qrv::segment_service().attach(key, &seg, &error) != qrv::kSegOk) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 11;
  }
  std::printf("%p\n", seg.base);
  std::fflush(stdout);
  auto* words = static_cast<uint32_t*>(seg.base);
  if (std::atomic_ref<uint32_t>(words[0]).load() != 0x11111111) return 12;
  std::atomic_ref<uint32_t>(words[1]).store(0x22222222);
  for (int i = 0; i < 1000 && std::atomic_ref<uint32_t>(words[2]).load() != 0x33333333; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (std::atomic_ref<uint32_t>(words[2]).load() != 0x33333333) return 13;
  std::atomic_ref<uint32_t>(words[3]).store(0x44444444);
  return qrv::segment_service().detach(key) == qrv::kSegOk ? 0 : 14;
}
