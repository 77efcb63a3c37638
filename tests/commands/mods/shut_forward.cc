// KJ_SHUT for the command tests, whose services are linked into the test program: a module
// the loader finds by name, forwarding to the test program's own service.
#include <dlfcn.h>

#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t KJ_SHUT() {
  using Fn = int32_t (*)();
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "cmd_kj_shut"));
  return fn != nullptr ? fn() : -1;
}
