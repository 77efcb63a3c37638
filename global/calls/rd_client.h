// A caller's side of QRVERDIO: the record area and control block, one call per function,
// through the loader by the name "qrverdio.dll". The file is closed (function 2) and the
// module cancelled when the client goes away, on every path, so no open file or lock of
// the definition file outlives its user.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "global/calls/rd_records.h"

namespace qrv::rd {

// The stored form of `password` for `user` (8 bytes each, as entered) through qrvucryp;
// false when the module refuses or cannot be called. The transformation block is wiped.
bool transform_password(const uint8_t user[8], const uint8_t password[8], uint8_t out[8]);

class RdClient {
 public:
  RdClient() = default;
  RdClient(const RdClient&) = delete;
  RdClient& operator=(const RdClient&) = delete;
  ~RdClient() { finish(); }

  // Runs `function` on the record area as it stands. Returns the result byte; a module that
  // cannot be called answers kFailed with load_error() saying why.
  uint8_t call(uint8_t function);

  // Puts `key` (17 bytes) at the start of the area and runs `function`.
  uint8_t call(uint8_t function, const RdKey& key) {
    std::memcpy(area_, key.bytes, kRdKeyLen);
    return call(function);
  }

  // Closes the file when it is open and cancels the module; the client may be used again.
  void finish();

  uint8_t* area() { return area_; }
  const DefCb& cb() const { return cb_; }
  std::string status() const { return std::string(reinterpret_cast<const char*>(cb_.status), 2); }
  bool is_open() const { return open_; }
  const std::string& load_error() const { return load_error_; }

 private:
  alignas(8) uint8_t area_[kRdArea] = {};
  DefCb cb_ = {};
  bool open_ = false;
  bool loaded_ = false;
  std::string load_error_;
};

}  // namespace qrv::rd
