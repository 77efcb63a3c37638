/*
 * Keeps each virtual file as a byte vector in a map keyed by its handle. Opening adds an empty
 * vector, reads and writes look it up by handle, and closing erases it with its data. Nothing here
 * locks, so callers sharing an instance between threads must do so themselves.
 */
#include <algorithm>
#include <map>
#include <stdexcept>
#include <new>
#include <vector>

#include "platform/vfile/vfile.h"

namespace qrv {
namespace {

class MemoryFiles final : public VirtualFiles {
 public:
  uint16_t open(uint16_t* handle) override {
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
      // The counter steps from 65535 to 1, passing over 0, and handles still open are skipped. A
      // closed handle therefore comes back only after the counter has gone round.
      uint16_t h = next_++;
      if (next_ == 0) next_ = 1;
      if (h != 0 && files_.find(h) == files_.end()) {
        files_[h];
        *handle = h;
        return kVfOk;
      }
    }
    return kVfNoSpace;
  }

  uint16_t read(uint16_t handle, uint64_t offset, void* out, uint32_t length) override {
    auto it = files_.find(handle);
    if (it == files_.end()) return kVfBadHandle;
    const std::vector<uint8_t>& f = it->second;
    // Testing the offset first keeps the subtraction from wrapping. A zero-length read exactly at
    // the end succeeds.
    if (offset > f.size() || length > f.size() - offset) return kVfPastEnd;
    if (length != 0) std::copy_n(f.data() + offset, length, static_cast<uint8_t*>(out));
    return kVfOk;
  }

  uint16_t write(uint16_t handle, uint64_t offset, const void* data,
                 uint32_t length) override {
    auto it = files_.find(handle);
    if (it == files_.end()) return kVfBadHandle;
    std::vector<uint8_t>& f = it->second;
    try {
      if (offset + length > f.size()) f.resize(offset + length);
    } catch (const std::bad_alloc&) {
      return kVfNoSpace;
    } catch (const std::length_error&) {
      return kVfNoSpace;
    }
    if (length != 0) std::copy_n(static_cast<const uint8_t*>(data), length, f.data() + offset);
    return kVfOk;
  }

  uint16_t close(uint16_t handle) override {
    return files_.erase(handle) == 1 ? kVfOk : kVfBadHandle;
  }

 private:
  std::map<uint16_t, std::vector<uint8_t>> files_;
  uint16_t next_ = 1;
};

}  // namespace

std::unique_ptr<VirtualFiles> make_memory_files() { return std::make_unique<MemoryFiles>(); }

}  // namespace qrv
