/*
 * Drives both ends of a TN3270 session for a test: one class runs s3270 as a child and exchanges
 * text lines with it over pipes, the other is the telnet host it connects to. Both append raw
 * reads to a buffer and cut complete lines or records from it, so surplus bytes remain for the
 * next call. The host must listen before its port is known, then accept and negotiate before
 * records flow. Failures come back as false, and the destructors release descriptors and the
 * child.
 */
#include "tests/s3270/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qrv::s3270 {

namespace {

constexpr unsigned char IAC = 255, DO = 253, WILL = 251, SB = 250, SE = 240, EOR = 239;
constexpr unsigned char TTYPE = 24, BINARY = 0, EOR_OPT = 25;

// Deadlines use the steady clock, so a change of the system time neither shortens nor stretches a
// wait.
long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool have_s3270() {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/usr/bin:/bin" (size 13), start goes 0, 9, 14; the last component sets end to the size,
  // which pushes start past it and ends the loop.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/s3270";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

Emulator::~Emulator() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // The guard matters: kill() with -1 would signal every process the user may signal. The child
  // gets up to 50 polls of 20 ms, about a second, to end on SIGTERM; after SIGKILL the blocking
  // wait reaps it.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

bool Emulator::start() {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so the child keeps just descriptors 0 and 1. If it
  // inherited the write end of its own input, it would not see end of file when in_ is closed.
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"s3270", "-model", "3279-2", "-codepage", "cp037", nullptr};
  int rc = posix_spawnp(&pid_, "s3270", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends; holding from_child[1] open would keep read() on out_ from
  // reporting end of file once the child exits.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool Emulator::send(const std::string& line) {
  std::string l = line + "\n";
  return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

// An answer ends at "ok" or "error", and the last line before it without a data prefix is the
// status. "data: AB", "L U", "ok" gives data {"AB"}, status "L U" and true. "error" also returns
// false but sets the status, whereas a time-out leaves it untouched.
bool Emulator::collect(std::vector<std::string>* data, std::string* status, int timeout_ms) {
  data->clear();
  std::string last;
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line == "ok" || line == "error") {
        *status = last;
        return line == "ok";
      }
      if (line.rfind("data: ", 0) == 0) {
        // Only the prefix and its one blank are cut, so leading blanks of a screen row survive and
        // columns stay aligned.
        data->push_back(line.substr(6));
      } else if (line == "data:") {
        data->push_back("");
      } else {
        last = line;
      }
    }
    long left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[8192];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Answers are matched by order alone: after a bare send(), collect() must run before the next
// action, or that action takes the earlier answer.
bool Emulator::action(const std::string& line, std::vector<std::string>* data,
                      std::string* status, int timeout_ms) {
  return send(line) && collect(data, status, timeout_ms);
}

Host::~Host() {
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool Host::listen() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname() below reads back which one.
  a.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (::listen(listen_fd_, 1) != 0) return false;
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

bool Host::read_some(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  unsigned char buf[8192];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  in_.insert(in_.end(), buf, buf + n);
  return true;
}

// Negotiation is done once the terminal type is known and two WILL and two DO answers for BINARY
// or EOR have been counted. The one deadline covers the accept and all later reads.
bool Host::accept_and_negotiate(int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  const unsigned char ask[] = {IAC, DO, TTYPE};
  if (write(fd_, ask, sizeof ask) != sizeof ask) return false;
  bool will_ttype = false, have_type = false;
  int wills = 0, dos = 0;
  bool asked_binary = false;
  while (!(have_type && wills >= 2 && dos >= 2)) {
    // Parse what has come in: option answers and the terminal type.
    size_t i = 0;
    while (i + 2 < in_.size()) {
      if (in_[i] != IAC) {
        ++i;
        continue;
      }
      unsigned char verb = in_[i + 1];
      if (verb == SB) {
        size_t end = i + 2;
        while (end + 1 < in_.size() && !(in_[end] == IAC && in_[end + 1] == SE)) ++end;
        // The unfinished bytes stay in in_, and the next pass parses them again with more data
        // behind them.
        if (end + 1 >= in_.size()) break;  // not complete yet
        // The name starts after IAC, SB, the option and one more byte. For FF FA 18 00 "IBM" FF F0
        // at i = 0, end is 7, the name is bytes 4 to 6, and nine bytes are erased.
        if (in_[i + 2] == TTYPE && end > i + 4) {
          terminal_type.assign(in_.begin() + i + 4, in_.begin() + end);
          have_type = true;
        }
        in_.erase(in_.begin() + i, in_.begin() + end + 2);
        continue;
      }
      unsigned char opt = in_[i + 2];
      if (verb == WILL && opt == TTYPE) will_ttype = true;
      if (verb == WILL && (opt == BINARY || opt == EOR_OPT)) ++wills;
      if (verb == DO && (opt == BINARY || opt == EOR_OPT)) ++dos;
      in_.erase(in_.begin() + i, in_.begin() + i + 3);
    }
    // The remaining requests wait for the peer to agree to TTYPE, and the flag keeps later passes
    // from sending them again.
    if (will_ttype && !asked_binary) {
      const unsigned char more[] = {IAC, SB, TTYPE, 1, IAC, SE, IAC, DO, EOR_OPT, IAC, WILL,
                                    EOR_OPT, IAC, DO, BINARY, IAC, WILL, BINARY};
      if (write(fd_, more, sizeof more) != sizeof more) return false;
      asked_binary = true;
    }
    // Tested before reading, since the answers just parsed may be the last; another read would
    // wait for bytes that need not come.
    if (have_type && wills >= 2 && dos >= 2) break;
    long left = deadline - now_ms();
    if (left <= 0 || !read_some(static_cast<int>(left))) return false;
  }
  return true;
}

bool Host::send_record(const Bytes& record) {
  Bytes out;
  for (unsigned char b : record) {
    out.push_back(b);
    // A data byte 255 is doubled so that it cannot be taken for a command: 41 FF goes out as 41 FF
    // FF FF EF.
    if (b == IAC) out.push_back(IAC);
  }
  out.push_back(IAC);
  out.push_back(EOR);
  return write(fd_, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

bool Host::receive_record(Bytes* record, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    // Each pass decodes again from the start of in_, which is erased only at an EOR, so a partly
    // received record survives a time-out.
    Bytes rec;
    for (size_t i = 0; i < in_.size(); ++i) {
      if (in_[i] != IAC) {
        rec.push_back(in_[i]);
        continue;
      }
      if (i + 1 >= in_.size()) break;
      unsigned char verb = in_[i + 1];
      if (verb == IAC) {
        rec.push_back(IAC);
        ++i;
      } else if (verb == EOR) {
        in_.erase(in_.begin(), in_.begin() + i + 2);
        *record = rec;
        return true;
      } else if (verb == DO || verb == WILL || verb == 252 || verb == 254) {
        // These commands carry an option byte; with the loop's own increment all three bytes are
        // skipped and stay out of the record.
        i += 2;
      } else {
        ++i;
      }
    }
    long left = deadline - now_ms();
    if (left <= 0 || !read_some(static_cast<int>(left))) return false;
  }
}

}  // namespace qrv::s3270
