/*
 * Appends batches of lines to a terminal's text file and can feed the same text to a command. A
 * batch goes through open, write_line and close, then hand_to_command; the descriptor lives from
 * open to close, while the batch text outlasts close for the command's sake. The command is
 * spawned with a pipe as its standard input, and its end is waited for.
 */
#include "terminal/qrvt3prt/print_sink.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/process/process.h"

extern char** environ;

namespace qrv::prt {

// A NUL is refused because a C path would end there.
bool usable_as_file_name(const std::string& id) {
  return !id.empty() && id[0] != '.' && id.find('/') == std::string::npos &&
         id.find('\\') == std::string::npos && id.find('\0') == std::string::npos;
}

FileSink::FileSink(std::string directory, std::string terminal_id, std::string command)
    : directory_(std::move(directory)), command_(std::move(command)) {
  path_ = directory_ + "/" + terminal_id + ".txt";
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSink::open() {
  batch_.clear();
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // O_APPEND keeps earlier batches; O_NOFOLLOW makes a symbolic link under this name fail the
  // open.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0;
}

bool FileSink::write_line(const std::string& line) {
  if (fd_ < 0) return false;
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Reached only once the whole line is written, so a line that failed never gets to the command.
  batch_ += text;
  return true;
}

bool FileSink::close() {
  if (fd_ < 0) return false;
  const bool ok = ::fsync(fd_) == 0;
  // Closes even when fsync failed; the -1 then keeps the destructor from closing again.
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  return ok && closed;
}

bool FileSink::hand_to_command(int* status) {
  // Nothing to run counts as success and leaves `status` untouched.
  if (command_.empty() || batch_.empty()) return true;
  std::string why;
  *status = run_with_input(command_, batch_, &why);
  batch_.clear();
  return *status == 0;
}

int run_with_input(const std::string& command, const std::string& input, std::string* why) {
  std::vector<std::string> words = split_arguments(command);
  if (words.empty()) {
    *why = "no command";
    return -1;
  }
  std::vector<char*> argv;
  // These pointers reach into `words`, which must stay unchanged until the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 lacks close-on-exec, so it alone of the pipe survives into the
  // command.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited through exec.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    *why = std::strerror(rc);
    return -1;
  }
  // The command may end without reading it all: a broken pipe is its answer, not ours.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const char* p = input.data();
  size_t left = input.size();
  while (left > 0) {
    ssize_t n = ::write(fds[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  // The write end had to be closed first: a command reading to end of file would otherwise never
  // finish, nor would this wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *why = std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by signal 9, the command yields 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace qrv::prt
