// Where a printer's batches of lines land: its own text file, print/<terminal id>.txt in
// the region directory (appended to for each batch), and, when the region configuration
// names a PRINTCOMMAND, that command's standard input as well. An interface, so tests can
// make any step fail.
#pragma once

#include <string>
#include <vector>

namespace qrv::prt {

// Return codes of a batch (the printing step's own): 0 printed, 1 the file could not be
// opened, 2 a line could not be written, 3 the file could not be closed.
inline constexpr int kPrintOk = 0;
inline constexpr int kPrintOpenFailed = 1;
inline constexpr int kPrintWriteFailed = 2;
inline constexpr int kPrintCloseFailed = 3;

class PrintSink {
 public:
  virtual ~PrintSink() = default;
  virtual bool open() = 0;
  virtual bool write_line(const std::string& line) = 0;  // without its line end
  virtual bool close() = 0;
  // After a batch the file kept: hands it to the print command, when there is one. False
  // with `status` when the command could not start or ended other than 0.
  virtual bool hand_to_command(int* status) { (void)status; return true; }
};

// The file sink. `directory` is created (mode 0700) when missing, the file (mode 0600) too.
class FileSink final : public PrintSink {
 public:
  FileSink(std::string directory, std::string terminal_id, std::string command);
  ~FileSink() override;
  bool open() override;
  bool write_line(const std::string& line) override;
  bool close() override;
  bool hand_to_command(int* status) override;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
  std::string command_;
  int fd_ = -1;
  std::string batch_;   // the batch's text, for the command
};

// Runs `command` (split on blanks, found along PATH, no shell) with `input` on its standard
// input. Returns the exit status, or -1 with errno's text in `why` when it could not start
// (a status of 128 + n when it was ended by signal n).
int run_with_input(const std::string& command, const std::string& input, std::string* why);

// Whether a terminal id can name a print file: not empty, no "/" or "\", not starting ".".
bool usable_as_file_name(const std::string& terminal_id);

}  // namespace qrv::prt
