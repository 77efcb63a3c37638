// Child processes: start, reap without waiting, end with an identity check, start in a
// session of its own. Results are the system's own return codes (kProc...), so the API
// forwarding entries hand them back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qrv {

// Return codes.
inline constexpr int32_t kProcOk = 0;
inline constexpr int32_t kProcFileNotFound = 2;      // program missing (or a directory of its path)
inline constexpr int32_t kProcAccessDenied = 5;      // program not executable, or not permitted
inline constexpr int32_t kProcNoMemory = 8;          // no memory or process slot for the child
inline constexpr int32_t kProcInvalidParameter = 87; // bad argument (pid 1 or less, empty name)
inline constexpr int32_t kProcNoChildren = 128;      // reap: no child to report, running or ended
inline constexpr int32_t kProcChildRunning = 129;    // reap: children run, none has ended
inline constexpr int32_t kProcBadFormat = 193;       // the file is no program this system runs
inline constexpr int32_t kProcInvalidPid = 303;      // kill/reap: no such process, or another one

// Why a reaped child ended (first result word).
inline constexpr uint32_t kCauseExit = 0;    // returned or exited; status = its exit code
inline constexpr uint32_t kCauseTrap = 2;    // SIGSEGV, SIGBUS, SIGILL, SIGFPE; status = 128 + signal
inline constexpr uint32_t kCauseKilled = 3;  // any other signal; status = 128 + signal

// What becomes of a started child's result.
enum class ChildResult {
  kDiscard,  // reaped silently as soon as it ends: never reported, never left a zombie
  kKeep,     // kept until reap() reports it
};

struct SpawnRequest {
  std::string program;    // path of the program file, executed as given (no search, no shell)
  std::string argv0;      // argv[0]; empty: `program`
  std::string arguments;  // argument text, split on runs of blanks into argv[1..]; quotes and
                          // shell metacharacters are ordinary text
  ChildResult result = ChildResult::kKeep;
};

struct SessionRequest {
  std::string program;    // as SpawnRequest
  std::string argv0;
  std::string arguments;
  std::string log_path;   // standard output and error appended here (created 0600);
                          // empty: the null device. Standard input is always the null device.
};

// A started process: its pid and its start time in clock ticks since boot, as the kernel
// gives it in /proc/<pid>/stat (field 22), the identity kill() checks.
struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t start_time = 0;
};

struct ReapResult {
  uint32_t pid = 0;
  uint32_t cause = 0;   // kCause...
  uint32_t status = 0;  // exit code, or 128 + signal number
};

enum class KillScope {
  kProcess,  // that process only
  kGroup,    // its process group: the process and the descendants it started
};

struct KillRequest {
  uint32_t pid = 0;
  uint64_t start_time = 0;      // as recorded at spawn or connect
  bool start_time_low32 = false;  // the record kept only the low 32 bits of the start time
  KillScope scope = KillScope::kProcess;
  bool force = false;           // SIGKILL instead of SIGTERM
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Starts `req.program` with argv[0] and the split argument text, the parent's
  // environment, default signal mask and dispositions, in a process group of its own, with
  // no descriptor open but 0, 1 and 2. On success fills `*child` and returns kProcOk. On
  // failure nothing is started, `*failed_name` (when not null) gets the name of the file
  // that could not be run, and the answer is kProcFileNotFound, kProcAccessDenied,
  // kProcBadFormat, kProcNoMemory or kProcInvalidParameter (empty program name).
  virtual int32_t spawn(const SpawnRequest& req, ProcessIdentity* child,
                        std::string* failed_name) = 0;

  // Reports one ended child whose result is kept, without waiting. `pid` 0 means any such
  // child, else that child only. Returns kProcOk with `*out` filled (the child is then
  // gone), kProcChildRunning when such children run but none has ended, kProcNoChildren
  // when there are none, kProcInvalidPid when `pid` is not a kept child of this process.
  // Only children started through this object are considered.
  virtual int32_t reap(uint32_t pid, ReapResult* out) = 0;

  // Sends SIGTERM (SIGKILL when req.force) to req.pid, or to its process group, after
  // checking through a pidfd that the process is the one started at req.start_time.
  // Returns kProcOk once the signal is sent; kProcInvalidParameter for a pid of 1 or less
  // (nothing is sent); kProcInvalidPid when the process is gone or is another process.
  virtual int32_t kill(const KillRequest& req) = 0;

  // Starts `req.program` as `spawn` does but in a new session (setsid), standard input on
  // the null device, standard output and error on the log or the null device. The child
  // outlives this process; its result is discarded. Same answers as spawn.
  virtual int32_t start_session(const SessionRequest& req, ProcessIdentity* child,
                                std::string* failed_name) = 0;

  // The start time of process `pid` (clock ticks since boot), for a record made at connect.
  // Returns kProcOk, or kProcInvalidPid when there is no such process.
  virtual int32_t start_time(uint32_t pid, uint64_t* ticks) = 0;
};

// The Linux implementation (posix_spawn, pidfds, /proc), unless a test substituted another.
Processes& default_processes();

// Makes `p` the one default_processes() answers and returns the previous one; nullptr
// restores the Linux one. The caller keeps ownership. Meant for tests.
Processes* set_default_processes(Processes* p);

// Splits argument text on runs of blanks; leading and trailing blanks give no words.
std::vector<std::string> split_arguments(const std::string& text);

// The arguments of this process after the program name, joined by single blanks ("" when
// /proc cannot be read). An argument that itself holds blanks keeps them.
std::string own_command_words();

}  // namespace qrv
