// Fuzz target of the mapset reader: the input is a load module; every map of its directory
// is read by name, and the maps read are walked as the commands walk them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "terminal/qrvebms/mapset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv;
  const int fd = memfd_create("mapset", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  static bms::MapsetReader reader;
  static bms::LoadedMap map;
  if (!reader.attach(fd, "FUZZ", "")) return 0;
  const uint32_t n = size > mst::kMapCount ? data[mst::kMapCount] : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = data + mst::kDirectoryOffset + i * mst::kEntrySize;
    const std::string name = bms::trim_name(e, bms::kMapNameSize);
    if (!reader.find(name, &map)) continue;
    // What the commands touch: every field's group and data in bounds.
    volatile uint32_t sum = 0;
    for (uint32_t k = 0; k < map.field_count; ++k) {
      const bms::FieldView f = map.field(k);
      sum = sum + map.stream()[f.data() - 1];
      if (f.length() != 0) {
        sum = sum + map.stream()[f.data() - 1 + map.order_length() + f.length() - 1];
      }
    }
  }
  reader.close();
  return 0;
}
