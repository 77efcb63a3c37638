// The frames a QKNTCP peer sends and the installation's map and key files, from arbitrary
// bytes: the first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "outside/qkn/qkntcp_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string why;
  switch (data[0] % 3) {
    case 0: {  // a stream cut into frames, through a small and a large buffer in turn
      char small[16];
      static char large[qrv::qkn::kMaxFrame];
      for (int i = 0;; ++i) {
        size_t length = 0;
        bool longer = false;
        int rc = i % 2 == 0 ? qrv::qkn::take_frame(&rest, small, sizeof small, &length, &longer, &why)
                            : qrv::qkn::take_frame(&rest, large, sizeof large, &length, &longer, &why);
        if (rc != 0) break;
        if (length > (i % 2 == 0 ? sizeof small : sizeof large)) __builtin_trap();
      }
      break;
    }
    case 1: {
      std::map<std::string, qrv::qkn::Address> map;
      qrv::qkn::parse_map(rest, &map, &why);
      break;
    }
    default: {
      std::map<std::string, std::string> keys;
      if (qrv::qkn::parse_keys(rest, &keys, &why))
        for (const auto& [name, key] : keys)
          if (key.size() != 32) __builtin_trap();
      break;
    }
  }
  return 0;
}
