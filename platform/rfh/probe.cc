// rfh_probe PATH MAX KEY...: opens the indexed file PATH for input through the record file
// handler and prints "<status>:<record>" for a read of each KEY (the prime key at offset 0).
// A helper of the tests: a separate program, so that it starts with nothing inherited.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rfh/rfh.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rfh_probe PATH MAX KEY...\n");
    return 8;
  }
  using namespace qrv::rfh;
  std::string path = argv[1];
  int max = std::atoi(argv[2]);
  if (max < 1 || max > kMaxRecordLength) return 8;
  std::vector<uint8_t> area(static_cast<size_t>(max), 0);
  ControlBlock cb;
  cb.organisation = kIndexed;
  set_name(&cb, path.c_str(), path.size());
  set_max_length(&cb, static_cast<uint16_t>(max));
  cb.record_area = area.data();
  call(kOpenInput, &cb);
  std::printf("open:%.2s\n", cb.status);
  for (int i = 3; i < argc; ++i) {
    std::memcpy(area.data(), argv[i], std::strlen(argv[i]));
    call(kReadRandom, &cb);
    std::printf("%.2s:%.*s\n", cb.status,
                (cb.status[0] == '0') ? static_cast<int>(current_length(cb)) : 0,
                reinterpret_cast<const char*>(area.data()));
  }
  call(kClose, &cb);
  return 0;
}
