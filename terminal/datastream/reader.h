// A cursor over a terminal request that never reads past the recorded length.
#pragma once

#include <cstdint>

#include "terminal/datastream/datastream.h"

namespace qrv::ds {

class StreamReader {
 public:
  // `length` is the recorded length; at most kMaxRequest bytes are ever read.
  StreamReader(const uint8_t* data, uint32_t length, uint32_t start = kOrdersOffset)
      : data_(data), length_(length > kMaxRequest ? kMaxRequest : length), index_(start) {}

  uint32_t length() const { return length_; }
  uint32_t index() const { return index_; }
  bool at_end() const { return index_ >= length_; }
  // True when `n` more bytes are there.
  bool has(uint32_t n) const { return index_ <= length_ && length_ - index_ >= n; }

  // The next byte without taking it; false at the end.
  bool peek(uint8_t* b) const {
    if (at_end()) return false;
    *b = data_[index_];
    return true;
  }
  // Takes the next byte; false (nothing taken) at the end.
  bool take(uint8_t* b) {
    if (!peek(b)) return false;
    ++index_;
    return true;
  }
  // Takes `n` bytes, or none when fewer are left.
  bool take(uint8_t* out, uint32_t n) {
    if (!has(n)) return false;
    for (uint32_t i = 0; i < n; ++i) out[i] = data_[index_ + i];
    index_ += n;
    return true;
  }
  // Moves `n` bytes on, at most to the end.
  void skip(uint32_t n) { index_ = has(n) ? index_ + n : length_; }
  void seek(uint32_t index) { index_ = index > length_ ? length_ : index; }

 private:
  const uint8_t* data_;
  uint32_t length_;
  uint32_t index_;
};

}  // namespace qrv::ds
