// The table readers on any text: every line of it read as each of the three tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tools/qrvwbtc/wbt_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::wbt;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Table t : {Table::kFct, Table::kPct, Table::kDct}) {
    TableReader reader(t);
    reader.load(text);
    Request r;
    uint8_t entry[kEntryMax];
    std::memcpy(r.function, "ST", 2);
    reader.call(nullptr, &r, entry);
    std::memcpy(r.function, "RN", 2);
    for (size_t n = 0; n <= size + 1; ++n) {
      reader.call(nullptr, &r, entry);
      if (std::memcmp(r.reply, "EF", 2) == 0) break;
    }
    std::memcpy(r.function, "CL", 2);
    reader.call(nullptr, &r, entry);
  }
  return 0;
}
