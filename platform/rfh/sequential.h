// Line-sequential and record-sequential files: plain files read from first to last or
// written from empty.
//
// Line-sequential: one record a line. A write drops trailing blanks, writes every byte below
// X'20' as X'00' followed by the byte (so an X'0A' inside a record cannot end the line) and
// ends the line with CR LF. A read takes LF or CR LF as the end of a line, undoes the
// escapes and pads the record area with blanks to the maximum length; a longer line gives
// its first maximum bytes and "04", the rest of the line is skipped.
// Record-sequential: a 4-byte big-endian length (1 to the maximum), then the bytes. A
// partial record at the end of the file (a writer killed in the middle) gives "30".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qrv::rfh {

class SequentialFile {
 public:
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;
  ~SequentialFile();

  // Opens an existing file for reading. "00", "35", "37", "30".
  static const char* open_input(const std::string& path, uint8_t organisation,
                                uint16_t max_length, std::unique_ptr<SequentialFile>* out);

  // Creates the file (mode 0660) or empties an existing one, for writing. With `exclusive`
  // an flock is taken first and held until close ("9D" while another open holds it).
  static const char* open_output(const std::string& path, uint8_t organisation,
                                 uint16_t max_length, bool exclusive,
                                 std::unique_ptr<SequentialFile>* out);

  // Reads the next record into `area` (max_length bytes); *length gets its length.
  const char* read(uint8_t* area, uint16_t* length);
  // Writes `length` bytes of `area` as the next record.
  const char* write(const uint8_t* area, uint16_t length);

  bool writing() const { return writing_; }

 private:
  SequentialFile(int fd, uint8_t organisation, uint16_t max_length, bool writing)
      : fd_(fd), organisation_(organisation), max_(max_length), writing_(writing) {}
  int next_byte();  // -1 at end of file, -2 on error
  bool read_exact(uint8_t* to, size_t n, size_t* got);
  const char* write_all(const std::string& bytes);

  int fd_;
  uint8_t organisation_;
  uint16_t max_;
  bool writing_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
};

}  // namespace qrv::rfh
