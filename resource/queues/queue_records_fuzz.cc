// Queue records as the server reads them back from a queue file: any bytes of any length.
// A record accepted as a header or an item must describe only bytes inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "resource/queues/queue_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::queues;
  // The record in a buffer of its own size, so a read past it is seen.
  std::vector<uint8_t> record(data, data + size);
  const RecordView v = read_record(record.data(), record.size());
  switch (v.kind) {
    case RecordKind::kHeader:
      if (v.last_read > v.count || size != kHeaderLength) std::abort();
      break;
    case RecordKind::kItem: {
      if (v.data != record.data() + kItemPrefix) std::abort();
      if (static_cast<size_t>(v.data_length) + kItemPrefix != size) std::abort();
      std::vector<uint8_t> copy(v.data_length + 1u);
      std::memcpy(copy.data(), v.data, v.data_length);
      break;
    }
    case RecordKind::kBad:
      break;
  }
  return 0;
}
