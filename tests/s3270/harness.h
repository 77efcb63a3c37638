// The side-by-side harness: s3270 on pipes, and a loopback TN3270 host it connects to.
// Every wait is bounded.
#pragma once

#include <string>
#include <vector>

namespace qrv::s3270 {

using Bytes = std::vector<unsigned char>;

// s3270 -model 3279-2 -codepage cp037, actions on standard input.
class Emulator {
 public:
  ~Emulator();
  // False when s3270 cannot be started.
  bool start();
  // Sends an action and collects its answer: the data lines, the status line, and whether
  // it ended "ok". False on time-out.
  bool action(const std::string& line, std::vector<std::string>* data, std::string* status,
              int timeout_ms = 10000);
  // Sends an action without waiting for its answer; collect() takes it later.
  bool send(const std::string& line);
  bool collect(std::vector<std::string>* data, std::string* status, int timeout_ms = 10000);

 private:
  int pid_ = -1, in_ = -1, out_ = -1;
  std::string pending_;
};

// A TN3270 host on 127.0.0.1, an ephemeral port, for one connection.
class Host {
 public:
  ~Host();
  bool listen();
  int port() const { return port_; }
  // Accepts the connection and negotiates TERMINAL-TYPE, BINARY and EOR.
  bool accept_and_negotiate(int timeout_ms = 10000);
  // Sends one record (X'FF' doubled, IAC EOR after it).
  bool send_record(const Bytes& record);
  // Receives the next record; false on time-out or close.
  bool receive_record(Bytes* record, int timeout_ms = 10000);
  std::string terminal_type;

 private:
  bool read_some(int timeout_ms);
  int listen_fd_ = -1, fd_ = -1, port_ = 0;
  Bytes in_;
};

bool have_s3270();

}  // namespace qrv::s3270
