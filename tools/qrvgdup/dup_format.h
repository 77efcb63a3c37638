// The listing of a dump or auxiliary-trace dataset: each record handed in turns into 80-column
// lines (start line, chain titles, area lines, dump lines folded by duplicates, trace lines in
// write order). Bounded on any input: a trace buffer is never read or written past its end,
// a data record lists at most 256 lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "outside/qrvgdump/dump_records.h"

namespace qrv::dup {

inline constexpr size_t kLineWidth = 80;
// The largest trace area collected whole: a table of 65535 slots.
inline constexpr size_t kMaxTraceArea = 8 + 24 * size_t{65535};

// Lines go to `print`, each 80 characters.
class Formatter {
 public:
  using Print = std::function<void(const std::string&)>;
  explicit Formatter(Print print) : print_(std::move(print)) {}

  // One record of the dataset (1 to 4096 bytes).
  void record(const uint8_t* bytes, size_t length);

  // The storage type's name, or empty for a code the table does not know.
  static const char* type_name(uint8_t code);

 private:
  void section(const dump::Marker& m);
  void data(const uint8_t* bytes, size_t length);
  void start_area();
  void dump_lines(const uint8_t* bytes, size_t length);
  void collect(const uint8_t* bytes, size_t length);
  void list_trace();
  void trace_line(uint32_t slot, const uint8_t* entry);
  void print(const std::string& line) { print_(line); }

  Print print_;
  uint8_t marker_[dump::kMarkerLength] = {};
  // The current area.
  uint32_t address_ = 0;
  int64_t remaining_ = 0;
  uint32_t offset_ = 0;
  uint32_t duplicates_ = 0;
  uint8_t last_[16] = {};
  bool first_line_ = false;
  bool tracing_ = false;
  std::vector<uint8_t> trace_;
  size_t position_ = 0;
};

}  // namespace qrv::dup
