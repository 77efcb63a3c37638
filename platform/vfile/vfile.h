// Virtual files: unnamed temporary files addressed by offset, which live as long as they are
// open (the paging files of program levels and the files of kept working storages). The
// service is an interface so that tests can substitute a fault-injecting one.
#pragma once

#include <cstdint>
#include <memory>

namespace qrv {

// Status codes.
inline constexpr uint16_t kVfOk = 0;
inline constexpr uint16_t kVfBadHandle = 6;     // not an open file
inline constexpr uint16_t kVfNoSpace = 8;       // no memory for the data or another file
inline constexpr uint16_t kVfPastEnd = 38;      // read beyond what was written

class VirtualFiles {
 public:
  virtual ~VirtualFiles() = default;

  // Creates an empty file; *handle gets its non-zero handle.
  virtual uint16_t open(uint16_t* handle) = 0;
  // Reads exactly `length` bytes at `offset`; kVfPastEnd when the file is shorter (nothing
  // is read then).
  virtual uint16_t read(uint16_t handle, uint64_t offset, void* out, uint32_t length) = 0;
  // Writes `length` bytes at `offset`, growing the file (a gap reads as zeros).
  virtual uint16_t write(uint16_t handle, uint64_t offset, const void* data,
                         uint32_t length) = 0;
  // Closes and discards the file.
  virtual uint16_t close(uint16_t handle) = 0;
};

// Files held in process memory.
std::unique_ptr<VirtualFiles> make_memory_files();

}  // namespace qrv
