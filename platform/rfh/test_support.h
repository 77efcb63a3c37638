// Helpers of the record file handler's tests: a temporary directory (also ZJDIR), a control
// block with its record area, file creation, and forked helper processes driven step by step.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rfh/rfh.h"

extern "C" char** environ;

namespace qrv::rfh::testing {

// A directory of the test's own, removed afterwards; ZJDIR points at it (the registry).
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rfh_test.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    ::setenv("ZJDIR", path_.c_str(), 1);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A control block with its own record area and name.
class Block {
 public:
  Block(const std::string& name, uint8_t organisation, uint16_t max_length)
      : name_(name), area_(max_length + 16, 0) {
    cb.organisation = organisation;
    set_name(&cb, name_.c_str(), name_.size());
    set_max_length(&cb, max_length);
    cb.record_area = area_.data();
    cb.key_definitions = keys_;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Performs the operation and returns the status.
  std::string op(uint16_t code) {
    call(code, &cb);
    return std::string(cb.status, 2);
  }
  std::string open(uint16_t code = kOpenInputOutput) { return op(code); }
  std::string close() { return op(kClose); }

  // Puts a record in the area (current length := its length).
  Block& put(std::string_view record) {
    std::memcpy(area_.data(), record.data(), record.size());
    set_current_length(&cb, static_cast<uint16_t>(record.size()));
    return *this;
  }
  // Puts only key bytes at an offset (the rest of the area is kept).
  Block& key_at(size_t offset, std::string_view key) {
    std::memcpy(area_.data() + offset, key.data(), key.size());
    return *this;
  }
  Block& number(uint32_t n) {
    set_relative_number(&cb, n);
    return *this;
  }
  Block& key_of_reference(uint16_t k) {
    set_key_of_reference(&cb, k);
    return *this;
  }
  Block& waiting(bool on) {
    cb.flags24 = on ? static_cast<uint8_t>(cb.flags24 | kFlags24LockWait)
                    : static_cast<uint8_t>(cb.flags24 & ~kFlags24LockWait);
    return *this;
  }
  // The record in the area (current length bytes).
  std::string record() const {
    return std::string(reinterpret_cast<const char*>(area_.data()), current_length(cb));
  }
  std::string area(size_t n) const {
    return std::string(reinterpret_cast<const char*>(area_.data()), n);
  }
  uint8_t* keys() { return keys_; }

  ControlBlock cb;

 private:
  std::string name_;
  std::vector<uint8_t> area_;
  uint8_t keys_[kKeyDefinitionBlockSize] = {};
};

// The whole content of a file ("" when it cannot be read).
inline std::string read_text(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Creates a file through RFH_CREATE; returns its status ("00").
inline std::string create_file(const std::string& path, uint8_t organisation, uint16_t min,
                               uint16_t max, KeySpec prime = {},
                               std::vector<KeySpec> alternates = {}, bool recoverable = true) {
  Attributes a;
  a.name = path.c_str();
  a.name_length = path.size();
  a.organisation = organisation;
  a.min_length = min;
  a.max_length = max;
  a.prime = prime;
  a.alternate_count = static_cast<int>(alternates.size());
  for (size_t i = 0; i < alternates.size() && i < 3; ++i) a.alternate[i] = alternates[i];
  a.recoverable = recoverable;
  create(&a);
  return std::string(a.status, 2);
}

// A forked helper process running `body` step by step: the parent lets it go on with go()
// and hears what it says with hear(). Every wait is bounded.
class Helper {
 public:
  class Channel {
   public:
    Channel(int in, int out) : in_(in), out_(out) {}
    // Waits for the parent's go (false when the parent is gone).
    bool wait() {
      char c;
      return ::read(in_, &c, 1) == 1;
    }
    void say(const std::string& line) {
      std::string l = line + "\n";
      ssize_t n = ::write(out_, l.data(), l.size());
      static_cast<void>(n);
    }

   private:
    int in_, out_;
  };

  explicit Helper(std::function<void(Channel&)> body) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      Channel ch(down[0], up[1]);
      body(ch);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  void go() {
    char c = 'g';
    ssize_t n = ::write(to_, &c, 1);
    static_cast<void>(n);
  }
  // The next line the helper says, or "(timeout)" / "(gone)".
  std::string hear(int timeout_ms = 20000) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {from_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r == 0) return "(timeout)";
      char buf[256];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "(gone)";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // True when nothing is said within `ms` (the helper is blocked).
  bool silent_for(int ms) {
    if (buffer_.find('\n') != std::string::npos) return false;
    struct pollfd p = {from_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until the helper stops itself (SIGSTOP); false when it ended instead.
  bool wait_stopped() {
    int st = 0;
    if (::waitpid(pid_, &st, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(st)) return true;
    pid_ = -1;
    return false;
  }
  void resume() { ::kill(pid_, SIGCONT); }
  pid_t pid() const { return pid_; }
  // Waits for a normal end; the exit status.
  int join() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// Runs a program (no shell) and returns what it wrote on standard output; *code gets its
// exit status.
inline std::string run_program(const std::string& program, const std::vector<std::string>& args,
                               int* code = nullptr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (code != nullptr) *code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ::close(out[0]);
  return text;
}

// Runs the rfhcreate program of this build; its exit code.
inline int rfhcreate(const std::vector<std::string>& args) {
  int code = -1;
  run_program(std::string(QRV_BUILD_DIR) + "/bin/rfhcreate", args, &code);
  return code;
}

}  // namespace qrv::rfh::testing
