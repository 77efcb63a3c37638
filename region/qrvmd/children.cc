// Starting, reaping and ending the daemon's children.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "outside/qrv0cfg/region_name.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"
#include "region/qrvmd/daemon.h"

namespace qrv::md {

namespace {

// Codes without a case of their own get the gateway program, matching the default branch in
// start_process that records the child as a gateway.
const char* program_of(uint16_t code) {
  switch (code) {
    case kReqRegionGlobal: return "qrvgglbl.exe";
    case kReqTask: return "qrvevosk.exe";
    case kReqPrinter: return "qrvt3prt.exe";
    default: return "qrvtqkn.exe";
  }
}

// At least five digits: 42 becomes "00042", and a longer pid is written in full.
std::string pid_insert(uint32_t pid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", pid);
  return buf;
}

std::string name_of(const char* region8) {
  return std::string(region8, static_cast<size_t>(cfg::region_name_length(region8)));
}

// SIGCHLD is held back while a child starts, so that only the main thread (not a reaper
// thread the process service starts) takes it and ends the idle wait.
struct HoldChildSignal {
  // A new thread inherits the signal mask of its creator, so a thread started during the spawn has
  // SIGCHLD blocked from its first instruction. The old mask is kept so that the destructor
  // restores exactly what the caller had.
  HoldChildSignal() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &s, &old);
  }
  ~HoldChildSignal() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  sigset_t old;
};

// Children the daemon tracks are started with kKeep, so that their exit status can be reaped
// later; helpers without an entry in the list use kDiscard. A program that can't be found returns
// before anything is started.
int32_t spawn(const char* name, const std::string& arguments, ChildResult result,
              ProcessIdentity* child) {
  std::string path;
  if (!program_path(name, &path).ok()) return kProcFileNotFound;
  SpawnRequest req;
  req.program = path;
  req.argv0 = name;
  req.arguments = arguments;
  req.result = result;
  HoldChildSignal hold;
  return default_processes().spawn(req, child, nullptr);
}

}  // namespace

// Argument text: "/r", the region, a blank and the first word of the request's argument
// (for the gateway the whole argument up to its last non-blank).
std::string process_arguments(const DaemonRequest& r, uint16_t code, const std::string& name) {
  // The field is of fixed size and may hold zeros, which are turned into blanks first. For region
  // PROD a task argument "-rPROD" gives "/rPROD -rPROD", while a gateway keeps both words of
  // "/PQKNTCP /MHOST1". A blank argument leaves just "/rPROD ".
  std::string arg(r.at(kArgumentOffset), kArgumentSize);
  for (char& c : arg)
    if (c == '\0') c = ' ';
  size_t b = arg.find_first_not_of(' ');
  arg = b == std::string::npos ? "" : arg.substr(b);
  if (code == kReqGateway) {
    size_t e = arg.find_last_not_of(' ');
    arg = e == std::string::npos ? "" : arg.substr(0, e + 1);
  } else {
    size_t e = arg.find(' ');
    if (e != std::string::npos) arg.resize(e);
  }
  return "/r" + name + " " + arg;
}

// Turns the current request into a running child and a list entry. The checks come before anything
// is allocated or started, and every refusal sets error_ and returns with the list unchanged.
void Daemon::start_process(uint16_t code) {
  const char* region = req_.region();
  const std::string name = name_of(region);
  if (!cfg::valid_region_name(region)) {
    // A name that is no region name never reaches a command line.
    intermediate(126, {skel::Messages::four_digits(kProcInvalidParameter)});
    error_ = true;
    return;
  }
  if (!gate_) {
    intermediate(122, {name});
    error_ = true;
    return;
  }
  // A region-global process may start only while its region has no entry; the other kinds need
  // that entry to exist.
  Entry* reg = find_region(region);
  if (code == kReqRegionGlobal && reg != nullptr) {
    intermediate(123, {name});
    error_ = true;
    return;
  }
  if (code == kReqTask && reg == nullptr) {
    intermediate(124, {name});
    error_ = true;
    return;
  }
  // Unlike the other refusals, this one sends no message and only sets error_.
  if ((code == kReqPrinter || code == kReqGateway) && reg == nullptr) {
    error_ = true;
    return;
  }

  const std::string arguments = process_arguments(req_, code, name);

  // Allocated before the spawn, so that running out of memory can't leave a child running that the
  // list does not know.
  Entry* entry = new (std::nothrow) Entry;
  if (entry == nullptr) {
    intermediate(126, {skel::Messages::four_digits(kProcNoMemory)});
    error_ = true;
    return;
  }
  ProcessIdentity child;
  int32_t rc = spawn(program_of(code), arguments, ChildResult::kKeep, &child);
  if (rc != kProcOk) {
    delete entry;
    intermediate(126, {skel::Messages::four_digits(rc)});
    error_ = true;
    return;
  }
  std::memcpy(entry->region, region, 8);
  entry->pid = child.pid;
  entry->ours = true;
  // The start time is kept with the pid because a pid can be reused; final_wait_and_kill passes
  // both when it ends the process.
  entry->start_time = child.start_time;
  insert(entry);
  switch (code) {
    case kReqRegionGlobal:
      entry->kind = kRegionStarted;
      ++region_count_;
      log_message(120, {name, pid_insert(child.pid)});
      break;
    case kReqTask:
      entry->kind = kTaskProcess;
      // The region's entry holds the last number given out, so tasks are numbered upward from it
      // and the number of an ended task is not given again until the 16 bits wrap from 65535 to 0.
      entry->task_number = static_cast<uint16_t>(reg->task_number + 1);
      reg->task_number = entry->task_number;
      log_message(127, {name, pid_insert(child.pid), skel::Messages::four_digits(entry->task_number)});
      break;
    case kReqPrinter:
      entry->kind = kPrinter;
      log_message(128, {name, pid_insert(child.pid)});
      break;
    default:
      entry->kind = kGateway;
      log_message(129, {name, pid_insert(child.pid)});
      break;
  }
}

// Overwrites the shared request buffer with a made-up kReqChildEnded request: the pid in bytes 0
// to 3 and the status in bytes 4 and 5, both little-endian. child_ended reads the same places, so
// a request still being worked on must be finished first. False means nothing was reaped and the
// buffer is untouched.
bool Daemon::reap_one() {
  ReapResult r;
  if (default_processes().reap(0, &r) != kProcOk) return false;
  std::memset(req_.bytes, ' ', kRequestSize);
  req_.set_code(kReqChildEnded);
  store_le32(req_.data(), r.pid);
  store_le16(req_.data() + 4, static_cast<uint16_t>(r.status));
  return true;
}

void Daemon::child_ended() {
  const uint32_t pid = load_le32(req_.data());
  const uint16_t code = load_le16(req_.data() + 4);
  Entry* e = find_pid(pid);
  if (e == nullptr) return;
  // The row is the entry's kind, with row 0 for kinds above kPrinter; the column is 0 for exit
  // code 0 and 1 for other codes. In row 0, code 0 gives 141 and code 3 gives 151.
  static const int kEnded[6][2] = {{141, 151}, {142, 152}, {130, 153},
                                   {131, 154}, {133, 156}, {132, 155}};
  int number = kEnded[e->kind <= kPrinter ? e->kind : 0][code == 0 ? 0 : 1];
  const std::string name = name_of(e->region);
  const std::string exit_code = skel::Messages::four_digits(code);
  if (e->kind == kTaskProcess)
    log_message(number, {name, exit_code, skel::Messages::four_digits(e->task_number)});
  else
    log_message(number, {name, exit_code});
  if (e->is_region()) {
    if (region_count_ > 0) --region_count_;
  } else {
    // Must come before remove, since relay still reads the entry.
    relay(*e);
  }
  remove(e);
}

// Tells a region that one of its processes ended, by starting qrvgdied with the pid in ten digits
// and a letter for the kind: task process 1234 becomes "0000001234S". Nothing is started when the
// region has no entry or is already going down.
void Daemon::relay(const Entry& e) {
  const char letter = e.kind == kTaskProcess ? 'S' : e.kind == kPrinter ? 'P' : 'G';
  Entry* reg = find_region(e.region);
  if (reg == nullptr || reg->kind == kRegionGoingDown) return;
  char word[16];
  std::snprintf(word, sizeof word, "%010u%c", e.pid, letter);
  std::string arguments = "/r" + std::string(e.region, 8) + "  " + word;
  ProcessIdentity child;
  (void)spawn("qrvgdied.exe", arguments, ChildResult::kDiscard, &child);
}

void Daemon::start_region_shutdown(const Entry& region) {
  if (!cfg::valid_region_name(region.region)) return;
  std::string arguments = " /S /R" + name_of(region.region);
  // The sign-on text goes to this child alone, in its environment, never on a command line.
  bool sign_on = false;
  for (char c : sign_on_)
    if (c != '\0') sign_on = true;
  if (sign_on) {
    // The array may be filled to its end without a zero, so the length is bounded by its size.
    size_t n = 0;
    while (n < sizeof sign_on_ && sign_on_[n] != '\0') ++n;
    ::setenv("ZJSIGNON", std::string(sign_on_, n).c_str(), 1);
  }
  ProcessIdentity child;
  (void)spawn("qrvgrtrm.exe", arguments, ChildResult::kDiscard, &child);
  // Taken out again right after the spawn, or each child started later would inherit the sign-on
  // text.
  if (sign_on) ::unsetenv("ZJSIGNON");
}

// Without the configuration file no manager is started and nothing is reported. The identity is
// stored only after a successful spawn, so a pid of 0 means there is none to stop.
void Daemon::start_attach_manager() {
  struct stat st;
  if (zjdir_.empty() || ::stat((zjdir_ + "/files/sys/appc.cfg").c_str(), &st) != 0) return;
  ProcessIdentity child;
  if (spawn("qrvappcd.exe", "", ChildResult::kDiscard, &child) == kProcOk) attach_manager_ = child;
}

// SIGTERM, then SIGKILL when it is still there after 2 s.
void Daemon::stop_attach_manager() {
  if (attach_manager_.pid == 0) return;
  for (bool force : {false, true}) {
    KillRequest k;
    k.pid = attach_manager_.pid;
    k.start_time = attach_manager_.start_time;
    k.force = force;
    if (default_processes().kill(k) != kProcOk) break;
    uint64_t ticks = 0;
    for (int i = 0; i < 20; ++i) {
      // A pid that now has another start time belongs to a different process, so the manager
      // counts as gone. Twenty waits of 100 ms make the 2 s.
      if (default_processes().start_time(k.pid, &ticks) != kProcOk ||
          ticks != attach_manager_.start_time)
        break;
      default_clock().sleep_ms(100);
    }
    // The break above leaves only the waiting loop, so the test is repeated to decide whether the
    // forced pass is needed.
    if (default_processes().start_time(k.pid, &ticks) != kProcOk ||
        ticks != attach_manager_.start_time)
      break;
  }
  attach_manager_ = {};
}

void Daemon::final_wait_and_kill() {
  // Drops the ended child's entry directly, without child_ended, so no message is logged and no
  // relay is started during the daemon's own end. It returns true even for a child without an
  // entry, because others may still be waiting to be reaped.
  auto reap_known = [this]() {
    ReapResult r;
    if (default_processes().reap(0, &r) != kProcOk) return false;
    if (Entry* e = find_pid(r.pid)) remove(e);
    return true;
  };
  // Only the daemon's own children are waited for; a region reported up by another process
  // has nothing to end here.
  auto children_left = [this]() {
    for (Entry* e = head_.next; e != nullptr; e = e->next)
      if (e->ours) return true;
    return false;
  };
  // Only passes that reap nothing count, and the count is not reset, so the wait sleeps 4 seconds
  // at most in total, however many children end meanwhile.
  for (int idle = 0; children_left() && idle < 4;) {
    if (!reap_known()) {
      ++idle;
      default_clock().sleep_ms(1000);
    }
  }
  // SIGTERM to every group left, then SIGKILL to those still there after 2 s.
  for (bool force : {false, true}) {
    bool any = false;
    for (Entry* e = head_.next; e != nullptr; e = e->next) {
      if (!e->ours) continue;  // a region reported up by another process
      KillRequest k;
      k.pid = e->pid;
      k.start_time = e->start_time;
      k.scope = KillScope::kGroup;
      k.force = force;
      if (default_processes().kill(k) == kProcOk) any = true;
    }
    // When no signal could be delivered there is nothing to wait for, and the forced pass is
    // skipped as well.
    if (!any) break;
    for (int i = 0; i < 20 && children_left(); ++i) {
      // Takes in every child that has already ended before sleeping, so the wait stops as soon as
      // the last one is gone.
      while (reap_known()) {
      }
      if (children_left()) default_clock().sleep_ms(100);
    }
  }
}

}  // namespace qrv::md
