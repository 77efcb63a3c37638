/*
 * Stores screen copies as fixed-size records in a virtual file and later turns them into text
 * lines for a sink. Saving needs a successful open and appends one record; printing reads the
 * records back from offset 0, splits each by its stored line length and passes the lines on.
 * Offset and count move together, so record i starts at i * kCopySize. A batch that succeeds
 * through the sink's close resets both, and later saves overwrite from the start.
 */
#include "terminal/qrvt3prt/print_copies.h"

#include <cstring>

namespace qrv::prt {

namespace {

constexpr uint8_t kNewLine = 0x0A;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kEndOfMessage = 0x19;

}  // namespace

std::string print_line(const uint8_t* chars, size_t n) {
  std::string line;
  const size_t width = n < kRecordWidth ? n : kRecordWidth;
  line.reserve(width);
  // Nulls become blanks before the trim, so a line of nothing but X'00' comes out empty.
  for (size_t i = 0; i < width; ++i) line += chars[i] == 0 ? ' ' : static_cast<char>(chars[i]);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::vector<std::string> fixed_lines(const uint8_t* copy, int line_length) {
  std::vector<std::string> lines;
  const size_t size = static_cast<size_t>(line_length) * kPrintLines;
  // At length 80 the size is 1920 and the last line starts at 1840: 24 lines, blank ones included.
  for (size_t at = 0; at + line_length <= size; at += static_cast<size_t>(line_length)) {
    lines.push_back(print_line(copy + at, static_cast<size_t>(line_length)));
  }
  return lines;
}

std::vector<std::string> control_lines(const uint8_t* copy, int line_length) {
  std::vector<std::string> lines;
  const size_t size = static_cast<size_t>(line_length) * kPrintLines;
  std::vector<uint8_t> current;
  for (size_t at = 0; at < size; ++at) {
    const uint8_t c = copy[at];
    if (c == kNewLine) {
      lines.push_back(print_line(current.data(), current.size()));
      current.clear();
    } else if (c == kEndOfMessage) {
      lines.push_back(print_line(current.data(), current.size()));
      return lines;
    } else {
      current.push_back(c);
      // The carriage return is already in the line and stays its last character, so blanks before
      // it survive the trim; new-line and end-of-message are dropped.
      if (c == kCarriageReturn || current.size() == static_cast<size_t>(line_length)) {
        lines.push_back(print_line(current.data(), current.size()));
        current.clear();
      }
    }
  }
  return lines;  // what is left short of a line is not printed
}

void Copies::open() {
  status_ = files_.open(&handle_) == kVfOk ? '0' : '9';
  write_offset_ = 0;
  count_ = 0;
}

void Copies::close() {
  // Status '9' also means not open, so the destructor can follow an explicit close without closing
  // the handle twice.
  if (status_ != '9') files_.close(handle_);
  status_ = '9';
  handle_ = 0;
  count_ = 0;
  write_offset_ = 0;
}

bool Copies::save(const uint8_t* displayed, int line_length, bool hidden) {
  if (status_ == '9') return false;
  uint8_t copy[kCopySize];
  // Reads all kCopySize bytes of `displayed`; the next two stores then replace bytes 3168 and
  // 3169.
  std::memcpy(copy, displayed, kCopySize);
  copy[kCopyLineLength] = static_cast<uint8_t>(line_length);
  copy[kCopyHidden] = hidden ? 1 : 0;
  if (files_.write(handle_, write_offset_, copy, kCopySize) != kVfOk) return false;
  write_offset_ += kCopySize;
  ++count_;
  return true;
}

int Copies::print(PrintSink& sink, const PrintTrace& trace) {
  if (count_ == 0) return kPrintOk;
  trace("PrtSvSrn", count_);
  if (!sink.open()) {
    trace("PRT-OPEN", 1);
    return kPrintOpenFailed;
  }
  trace("PRT-OP", 0);
  int rc = kPrintOk;
  uint32_t read_offset = 0;
  for (uint32_t i = 0; i < count_ && rc == kPrintOk; ++i, read_offset += kCopySize) {
    uint8_t copy[kCopySize];
    if (files_.read(handle_, read_offset, copy, kCopySize) != kVfOk) {
      rc = kPrintWriteFailed;
      break;
    }
    if (copy[kCopyHidden] != 0) continue;
    const int length = copy[kCopyLineLength];
    const bool fixed = length == 40 || length == 64 || length == 80;
    trace(fixed ? "PrtFixSn" : "PrtVarSn", static_cast<uint32_t>(length));
    for (const std::string& line : fixed ? fixed_lines(copy, length) : control_lines(copy, length)) {
      if (!sink.write_line(line)) {
        rc = kPrintWriteFailed;
        break;
      }
    }
  }
  // The sink is closed even after a failed read or write, but the earlier failure's code is the
  // one returned.
  if (!sink.close() && rc == kPrintOk) {
    trace("PRT-CLSE", 3);
    rc = kPrintCloseFailed;
  }
  if (rc != kPrintOk) return rc;
  count_ = 0;
  write_offset_ = 0;
  return kPrintOk;
}

}  // namespace qrv::prt
