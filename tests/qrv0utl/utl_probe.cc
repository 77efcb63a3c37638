// A program the forwarding library tests start.
//   utl_probe exit N              ends with exit code N
//   utl_probe args WORD...        ends with the number of words after "args"
//   utl_probe touch FILE          creates FILE
//   utl_probe hold FILE HOW       takes the global lock in FILE (a mapped area) twice, guards
//                                 it with QRV0EX16, then: keep - returns from main;
//                                 remove - removes the exit routine first; kill - SIGKILL;
//                                 replaced - then guards the second lock of FILE instead;
//                                 none - guards it without taking it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lock/global_lock.h"
#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"

namespace {

template <typename Fn>
Fn bind(const char* name) {
  void* address = nullptr;
  qrv::LoadStatus st = qrv::loader().bind(name, &address);
  if (!st.ok()) {
    std::fprintf(stderr, "utl_probe: %s\n", st.text.c_str());
    std::exit(90);
  }
  return reinterpret_cast<Fn>(address);
}

int hold(const char* file, const char* how) {
  qrv::LoadStatus st = qrv::loader().load(qrv::utl::kUtlWithoutAppc);
  if (!st.ok()) {
    std::fprintf(stderr, "utl_probe: %s\n", st.text.c_str());
    return 91;
  }
  auto request = bind<qrv::utl::DosFSRamSemRequestFn>(qrv::utl::kDosFSRamSemRequest);
  auto guard = bind<qrv::utl::Qrv0Ex16Fn>(qrv::utl::kQrv0Ex16);
  auto exit_list = bind<qrv::utl::DosExitListFn>(qrv::utl::kDosExitList);
  int fd = open(file, O_RDWR);
  if (fd < 0) return 92;
  void* area = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (area == MAP_FAILED) return 93;
  void* sem = static_cast<char*>(area) + qrv::kAreaGlobalLockOffset;
  bool take = std::strcmp(how, "none") != 0;
  if (take && (request(sem, -1) != 0 || request(sem, -1) != 0)) return 94;
  qrv::utl::ExitRoutine routine = guard(sem);
  if (std::strcmp(how, "replaced") == 0 && guard(static_cast<char*>(sem) + 0x200) != routine)
    return 96;
  if (std::strcmp(how, "remove") == 0 && exit_list(qrv::utl::kExitListRemove, routine) != 0)
    return 95;
  if (std::strcmp(how, "kill") == 0) raise(SIGKILL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "args") == 0) return argc - 2;
  if (argc == 3 && std::strcmp(argv[1], "touch") == 0) {
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 1;
    close(fd);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3]);
  std::fprintf(stderr, "usage: utl_probe exit N | args WORD... | touch FILE | hold FILE keep|remove|kill\n");
  return 2;
}
