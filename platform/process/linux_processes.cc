// Processes over posix_spawn and pidfds. Every child is held by a pidfd from the moment it
// is started, so waiting, reaping and signalling name exactly that process even after its
// pid has been reused.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/pidfd.h"
#include "platform/process/start_time.h"

extern char** environ;

namespace qrv {
namespace {

int32_t spawn_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kProcFileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
      return kProcAccessDenied;
    case ENOEXEC:
    case ELIBBAD:
      return kProcBadFormat;
    case E2BIG:
    case EINVAL:
      return kProcInvalidParameter;
    default:
      return kProcNoMemory;
  }
}

bool is_trap(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE; }

void fill_result(const siginfo_t& info, ReapResult* out) {
  out->pid = static_cast<uint32_t>(info.si_pid);
  if (info.si_code == CLD_EXITED) {
    out->cause = kCauseExit;
    out->status = static_cast<uint32_t>(info.si_status);
  } else {
    out->cause = is_trap(info.si_status) ? kCauseTrap : kCauseKilled;
    out->status = 128u + static_cast<uint32_t>(info.si_status);
  }
}

// Collects a discarded child as soon as it ends, so it never lingers as a zombie. One
// short-lived thread per child; it owns the pidfd.
void reap_in_background(int pidfd) {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  close(pidfd);
}

class LinuxProcesses : public Processes {
 public:
  LinuxProcesses() {
    pthread_atfork([] { instance()->mu_.lock(); }, [] { instance()->mu_.unlock(); },
                   [] { instance()->forget_children_after_fork(); });
  }

  static LinuxProcesses* instance();

  int32_t spawn(const SpawnRequest& req, ProcessIdentity* child,
                std::string* failed_name) override {
    return start(req.program, req.argv0, req.arguments, /*session=*/false, nullptr,
                 req.result == ChildResult::kKeep, child, failed_name);
  }

  int32_t start_session(const SessionRequest& req, ProcessIdentity* child,
                        std::string* failed_name) override {
    return start(req.program, req.argv0, req.arguments, /*session=*/true, &req.log_path,
                 /*keep=*/false, child, failed_name);
  }

  int32_t reap(uint32_t pid, ReapResult* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    retry_pending_discards();
    for (size_t i = 0; i < kept_.size();) {
      if (pid != 0 && kept_[i].pid != pid) {
        ++i;
        continue;
      }
      siginfo_t info{};
      int rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(kept_[i].pidfd), &info,
                      WEXITED | WNOHANG);
      if (rc != 0 && errno == EINTR) continue;
      if (rc != 0 || info.si_pid != 0) {
        // Ended, or collected by someone else (its result is lost): no longer a child.
        close(kept_[i].pidfd);
        kept_.erase(kept_.begin() + static_cast<long>(i));
        if (rc == 0) {
          fill_result(info, out);
          return kProcOk;
        }
        continue;
      }
      ++i;
    }
    for (const Kept& k : kept_) {
      if (pid == 0 || k.pid == pid) return kProcChildRunning;
    }
    return pid == 0 ? kProcNoChildren : kProcInvalidPid;
  }

  int32_t kill(const KillRequest& req) override {
    if (req.pid <= 1) return kProcInvalidParameter;
    int fd = open_pidfd(static_cast<pid_t>(req.pid));
    if (fd < 0) {
      // ESRCH: no such process; EINVAL: a thread id or a pid out of range.
      return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? kProcNoMemory
                                                                   : kProcInvalidPid;
    }
    // The pidfd now pins one process; the start time says whether it is the one meant.
    uint64_t now = 0;
    bool same = read_start_time(req.pid, &now);
    if (same) {
      same = req.start_time_low32 ? static_cast<uint32_t>(now) == static_cast<uint32_t>(req.start_time)
                                  : now == req.start_time;
    }
    if (!same) {
      close(fd);
      return kProcInvalidPid;
    }
    const int sig = req.force ? SIGKILL : SIGTERM;
    int32_t result = kProcOk;
    if (signal_pidfd(fd, 0) != 0) {
      result = errno == ESRCH ? kProcInvalidPid : kProcAccessDenied;
    } else if (req.scope == KillScope::kGroup && leads_own_group(req.pid)) {
      // The group still exists while its leader is held alive or unreaped by the pidfd.
      if (::kill(-static_cast<pid_t>(req.pid), sig) != 0) {
        result = errno == ESRCH ? kProcInvalidPid : kProcAccessDenied;
      }
    } else if (signal_pidfd(fd, sig) != 0) {
      result = errno == ESRCH ? kProcInvalidPid : kProcAccessDenied;
    }
    close(fd);
    return result;
  }

  int32_t start_time(uint32_t pid, uint64_t* ticks) override {
    if (pid == 0 || !read_start_time(pid, ticks)) return kProcInvalidPid;
    return kProcOk;
  }

 private:
  struct Kept {
    uint32_t pid;
    int pidfd;
  };

  // A group is signalled only when the process leads it: a process still in its starter's
  // group would otherwise take the starter (and this process) down with it.
  static bool leads_own_group(uint32_t pid) {
    pid_t group = getpgid(static_cast<pid_t>(pid));
    return group == static_cast<pid_t>(pid) && group != getpgrp();
  }

  int32_t start(const std::string& program, const std::string& argv0, const std::string& text,
                bool session, const std::string* log_path, bool keep, ProcessIdentity* child,
                std::string* failed_name) {
    if (program.empty() || program.find('\0') != std::string::npos) {
      if (failed_name) *failed_name = program;
      return kProcInvalidParameter;
    }
    std::vector<std::string> words = split_arguments(text);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.empty() ? program.c_str() : argv0.c_str()));
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int log_fd = -1;
    if (session) {
      const std::string& out = log_path->empty() ? std::string("/dev/null") : *log_path;
      log_fd = open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
      if (log_fd < 0) {
        int err = errno;
        if (failed_name) *failed_name = out;
        return spawn_error(err);
      }
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (session) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
      posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    }
    // Descriptors opened without close-on-exec, here or by a library, stay behind too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::lock_guard<std::mutex> lock(mu_);
    retry_pending_discards();
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (log_fd >= 0) close(log_fd);
    if (err != 0) {
      if (failed_name) *failed_name = program;
      return spawn_error(err);
    }

    // The child is not reaped before it is registered below, so pid and stat are its own.
    int pidfd = open_pidfd(pid);
    ProcessIdentity id;
    id.pid = static_cast<uint32_t>(pid);
    read_start_time(id.pid, &id.start_time);
    if (pidfd < 0) {
      // Out of descriptors: a child that cannot be held is not left running untracked.
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      if (failed_name) *failed_name = program;
      return kProcNoMemory;
    }
    if (keep) {
      kept_.push_back(Kept{id.pid, pidfd});
    } else {
      discard(pidfd);
    }
    if (child) *child = id;
    return kProcOk;
  }

  void discard(int pidfd) {
    try {
      std::thread(reap_in_background, pidfd).detach();
    } catch (...) {
      pending_.push_back(pidfd);
    }
  }

  // Discarded children whose reaper thread could not be started: collected at every call.
  void retry_pending_discards() {
    for (size_t i = 0; i < pending_.size();) {
      siginfo_t info{};
      int rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pending_[i]), &info,
                      WEXITED | WNOHANG);
      if (rc != 0 || info.si_pid != 0) {
        close(pending_[i]);
        pending_.erase(pending_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

  // A forked child has none of its parent's children.
  void forget_children_after_fork() {
    for (const Kept& k : kept_) close(k.pidfd);
    kept_.clear();
    for (int fd : pending_) close(fd);
    pending_.clear();
    mu_.unlock();
  }

  std::mutex mu_;
  std::vector<Kept> kept_;
  std::vector<int> pending_;
};

LinuxProcesses* LinuxProcesses::instance() {
  static LinuxProcesses* p = new LinuxProcesses;  // never destroyed: reaper threads may outlive main
  return p;
}

std::atomic<Processes*> current{nullptr};

}  // namespace

Processes& default_processes() {
  Processes* p = current.load(std::memory_order_acquire);
  return p ? *p : *LinuxProcesses::instance();
}

Processes* set_default_processes(Processes* p) {
  Processes* previous = current.exchange(p, std::memory_order_acq_rel);
  return previous ? previous : LinuxProcesses::instance();
}

}  // namespace qrv
