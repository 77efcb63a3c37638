// Test helper, a program of its own: attaches the shared segment whose key (hex) it is given
// and then, by its first argument,
//   share KEY  prints the area's address; reads word 0 (the test's), writes word 1, waits for
//              word 2 and answers in word 3.
//   hold KEY   takes the global lock at area +0x92 twice, prints "held" and sleeps until killed.
//   wait KEY   prints "waiting" and waits on the RAM semaphore at area +0x200; exits 0 once it
//              is clear.
// Exit codes above 9 name the step that failed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/lock/global_lock.h"
#include "platform/ramsem/ramsem.h"
#include "platform/segment/segment.h"

namespace {

std::atomic_ref<uint32_t> word(void* base, int i) {
  return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(base)[i]);
}

int share(void* base) {
  std::printf("%p\n", base);
  std::fflush(stdout);
  if (word(base, 0).load() != 0x11111111) return 12;
  word(base, 1).store(0x22222222);
  for (int i = 0; i < 1000 && word(base, 2).load() != 0x33333333; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (word(base, 2).load() != 0x33333333) return 13;
  word(base, 3).store(0x44444444);
  return 0;
}

int hold(void* base) {
  void* lock = static_cast<char*>(base) + qrv::kAreaGlobalLockOffset;
  if (qrv::fs_ram_sem_request(lock, 10000) != qrv::kSemOk) return 20;
  if (qrv::fs_ram_sem_request(lock, 10000) != qrv::kSemOk) return 21;
  std::printf("held\n");
  std::fflush(stdout);
  for (int i = 0; i < 600; ++i) sleep(1);  // the test kills it long before
  return 22;
}

int wait(void* base) {
  std::printf("waiting\n");
  std::fflush(stdout);
  return qrv::ram_sem_wait(static_cast<char*>(base) + 0x200, 20000) == qrv::kSemOk ? 0 : 30;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 10;
  uint32_t key = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16));
  qrv::Segment seg;
  std::string error;
  if (qrv::segment_service().attach(key, &seg, &error) != qrv::kSegOk) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 11;
  }
  int rc = 10;
  if (std::strcmp(argv[1], "share") == 0) rc = share(seg.base);
  if (std::strcmp(argv[1], "hold") == 0) rc = hold(seg.base);
  if (std::strcmp(argv[1], "wait") == 0) rc = wait(seg.base);
  qrv::segment_service().detach(key);
  return rc;
}
