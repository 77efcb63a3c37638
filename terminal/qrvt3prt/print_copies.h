// A printer's screen copies, kept in a virtual file until they are printed, and the two ways
// a copy becomes lines: fixed lines of the line length, or lines ended by the new-line,
// carriage-return and end-of-message characters the screen holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/vfile/vfile.h"
#include "terminal/qrvt3prt/print_sink.h"

namespace qrv::prt {

inline constexpr uint32_t kCopySize = 4160;
inline constexpr int kPrintLines = 24;
inline constexpr size_t kRecordWidth = 132;
// Past the largest screen (132 x 24 = 3168) each copy keeps what it was written under.
inline constexpr uint32_t kCopyLineLength = 3168;  // 1 byte: the line length
inline constexpr uint32_t kCopyHidden = 3169;      // 1: its first field is non-display

// The lines of one copy (`copy`: kCopySize bytes, position 1 first).
std::vector<std::string> fixed_lines(const uint8_t* copy, int line_length);
std::vector<std::string> control_lines(const uint8_t* copy, int line_length);
// A line as it is printed: X'00' as a blank, trailing blanks gone, cut at 132 characters.
std::string print_line(const uint8_t* chars, size_t n);

// Trace points of printing (type X'B0').
using PrintTrace = std::function<void(const char* label, uint32_t value)>;

class Copies {
 public:
  explicit Copies(VirtualFiles& files) : files_(files) {}
  ~Copies() { close(); }
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  // Opens the printer's virtual file; on failure the status is '9' and nothing is saved.
  void open();
  void close();
  char status() const { return status_; }
  uint32_t count() const { return count_; }

  // Saves a copy of the displayed screen with its line length and first-field test; a failed
  // write leaves the offset and the count as they were.
  bool save(const uint8_t* displayed, int line_length, bool hidden);

  // Prints every copy held to `sink` in order. Returns kPrintOk and forgets them; any other
  // code keeps them all for the next batch (a batch printed again may repeat lines).
  int print(PrintSink& sink, const PrintTrace& trace);

 private:
  VirtualFiles& files_;
  uint16_t handle_ = 0;
  char status_ = '9';
  uint32_t write_offset_ = 0;
  uint32_t count_ = 0;
};

}  // namespace qrv::prt
