/*
 * Starts programs and collects their results through the Processes object the caller passes in.
 * exec_pgm and start_session first turn the program name into a path; a child whose result is kept
 * can be collected later by cwait, or at once by exec_pgm in synchronous mode. Both collect
 * through reap, which waits by asking and sleeping in turn.
 */
#include "region/qrv0utl/process_calls.h"

#include <algorithm>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/loader/loader.h"

namespace qrv::utl {
namespace {

// How often a waiting DosExecPgm or DosCWait looks for the child's end.
constexpr uint32_t kReapPollMs = 10;

void put_object_name(char* buffer, int16_t length, const std::string& name) {
  if (buffer == nullptr || length <= 0) return;
  // One byte is kept for the terminator: with length 9, a name of 12 characters is cut to 8 and
  // the zero goes into buffer[8].
  size_t n = std::min(name.size(), static_cast<size_t>(length - 1));
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
}

// Reaps `pid` (0: any kept child), waiting for its end unless `no_wait`.
int32_t reap(Processes& processes, uint32_t pid, bool no_wait, ReapResult* out) {
  for (;;) {
    int32_t rc = processes.reap(pid, out);
    // Only a child that is still running keeps the loop going; an error ends it just as a finished
    // child does.
    if (rc != kProcChildRunning || no_wait) return rc;
    default_clock().sleep_ms(kReapPollMs);
  }
}

}  // namespace

int32_t program_file(const char* name, std::string* path) {
  if (name == nullptr) return kProcFileNotFound;
  if (name[0] == '/') {
    *path = name;
    return kProcOk;
  }
  return program_path(name, path).ok() ? kProcOk : kProcFileNotFound;
}

std::string argument_text(const char* area) {
  if (area == nullptr) return {};
  // The area holds two strings in a row, the program name and then the arguments, so "X", a zero
  // and "/r A" gives "/r A". The second string must be present, even if empty, because it is read
  // without a check.
  const char* text = area + std::strlen(area) + 1;
  return text;
}

int32_t exec_pgm(Processes& processes, char* object_name, int16_t object_name_length,
                 uint16_t flags, const char* arguments, ResultCodes* result,
                 const char* program) {
  if (result == nullptr || flags > kExecAsyncKeep) return kProcInvalidParameter;
  SpawnRequest req;
  if (program_file(program, &req.program) != kProcOk) {
    put_object_name(object_name, object_name_length, program ? program : "");
    return kProcFileNotFound;
  }
  req.arguments = argument_text(arguments);
  // A synchronous start keeps the result too, since the reap below needs it.
  req.result = flags == kExecAsyncDiscard ? ChildResult::kDiscard : ChildResult::kKeep;
  ProcessIdentity child;
  std::string failed;
  int32_t rc = processes.spawn(req, &child, &failed);
  if (rc != kProcOk) {
    put_object_name(object_name, object_name_length, failed.empty() ? req.program : failed);
    return rc;
  }
  if (flags != kExecSync) {
    // The child has not ended yet, so this field carries its pid, which the caller can hand to
    // cwait; in synchronous mode it holds the cause of the end.
    result->termination = child.pid;
    result->result = 0;
    return kProcOk;
  }
  ReapResult end;
  rc = reap(processes, child.pid, false, &end);
  if (rc != kProcOk) return rc;
  result->termination = end.cause;
  result->result = end.status;
  return kProcOk;
}

int32_t cwait(Processes& processes, uint16_t /*scope*/, uint16_t wait, ResultCodes* result,
              uint32_t* pid_out, uint32_t pid) {
  if (result == nullptr || pid_out == nullptr || wait > kCWaitNoWait)
    return kProcInvalidParameter;
  ReapResult end;
  int32_t rc = reap(processes, pid, wait == kCWaitNoWait, &end);
  // A no-wait call on a running child leaves here with kProcChildRunning, and none of the outputs
  // is written.
  if (rc != kProcOk) return rc;
  result->termination = end.cause;
  result->result = end.status;
  *pid_out = end.pid;
  return kProcOk;
}

int32_t start_session(Processes& processes, const StartData* data, uint16_t* session_id,
                      uint32_t* pid) {
  if (data == nullptr) return kProcInvalidParameter;
  SessionRequest req;
  if (program_file(data->pgm_name, &req.program) != kProcOk) return kProcFileNotFound;
  req.arguments = data->pgm_inputs != nullptr ? data->pgm_inputs : "";
  ProcessIdentity child;
  std::string failed;
  int32_t rc = processes.start_session(req, &child, &failed);
  if (rc != kProcOk) return rc;
  // Sessions have no id of their own here: the low half of the pid, never 0.
  if (session_id != nullptr)
    *session_id = (child.pid & 0xffff) != 0 ? static_cast<uint16_t>(child.pid & 0xffff) : 1;
  // The full pid, of which the session id holds just 16 bits: pid 70000 gives session 4464, and
  // pid 65536 gives 1.
  if (pid != nullptr) *pid = child.pid;
  return kProcOk;
}

}  // namespace qrv::utl
