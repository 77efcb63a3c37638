/*
 * Drives the process API against real children, almost all of them copies of the probe helper, and
 * checks return codes, reap results and the children's own reports. A test starts a probe with a
 * mode in its argument text, then reaps it, signals it or reads the report file it leaves in a
 * scratch directory. The fixture works on the process-wide Processes object, so kept children
 * would carry over from one test to the next unless each test's teardown kills and reaps them. Two
 * plain tests at either end of the range cover the text parsing alone: splitting arguments and
 * reading a start time.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/pidfd.h"
#include "platform/process/start_time.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// In the session test this path also travels as one word of argument text, which is split on
// blanks, so the build directory's path must hold none.
const std::string kProbe = std::string(QRV_BUILD_DIR) + "/test/process_probe";
constexpr auto kPatience = std::chrono::seconds(20);  // bound for anything we wait for

// Gives each test a fresh directory and a list of its kept children. Tests may expect `reap(0)` to
// answer kProcNoChildren at their start, which holds only because TearDown drains the shared
// object.
class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qrv-process-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of `templ`; `dir_` is
    // taken from it afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }

  void TearDown() override {
    // Children the test has already reaped are still in the list. Their kill answers
    // kProcInvalidPid, which is ignored, and the start time keeps a reused pid from being hit.
    // Group scope also takes along grandchildren, such as the sleeper of the probe's "group" mode.
    for (const ProcessIdentity& c : started_) {
      KillRequest k;
      k.pid = c.pid;
      k.start_time = c.start_time;
      k.scope = KillScope::kGroup;
      k.force = true;
      p_.kill(k);
    }
    ReapResult r;
    auto until = steady_clock::now() + kPatience;
    // Each kProcOk removes one child and kProcChildRunning means one is still dying, so only
    // kProcNoChildren ends the loop early. The deadline keeps a stuck child from hanging the run.
    while (p_.reap(0, &r) != kProcNoChildren && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    fs::remove_all(dir_);
  }

  // Starts the probe with `args`. It returns a value, so it can use EXPECT but not ASSERT: after a
  // failed start the test goes on with pid 0, which kill() refuses.
  ProcessIdentity start(const std::string& args, ChildResult result = ChildResult::kKeep) {
    SpawnRequest req;
    req.program = kProbe;
    req.arguments = args;
    req.result = result;
    ProcessIdentity child;
    std::string failed;
    EXPECT_EQ(p_.spawn(req, &child, &failed), kProcOk) << failed;
    // A discarded child is not recorded, so TearDown will not kill it. Give such a child a mode
    // that ends by itself.
    if (result == ChildResult::kKeep) started_.push_back(child);
    return child;
  }

  // Polls reap for `pid` until it reports the child or the patience runs out.
  int32_t reap_within(uint32_t pid, ReapResult* out) {
    auto until = steady_clock::now() + kPatience;
    int32_t rc;
    while ((rc = p_.reap(pid, out)) == kProcChildRunning && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    // kProcChildRunning here means that the patience ran out; other codes are reap's own answer.
    return rc;
  }

  // The contents of `path` once it exists, "" when it never appears.
  static std::string wait_for_file(const fs::path& path) {
    // Existence is enough to wait for, because the probe renames a finished report into place. A
    // file that is written directly, like the session log, may be seen half full and needs a poll
    // on its contents.
    auto until = steady_clock::now() + kPatience;
    while (!fs::exists(path) && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The request a correct record would give: SIGTERM, that process only, full 64-bit start time.
  // Tests change single fields from there.
  static KillRequest kill_of(const ProcessIdentity& c) {
    KillRequest k;
    k.pid = c.pid;
    k.start_time = c.start_time;
    return k;
  }

  Processes& p_ = default_processes();
  fs::path dir_;
  std::vector<ProcessIdentity> started_;
};

// True for a process that exists and is not a zombie. The state letter stands two characters after
// the last ')', since the name may itself hold parentheses: in "42 (a) b) c) R" the last ')' is at
// index 11 and R at 13. A missing entry reads as empty text and gives false.
bool alive(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// How a child ended comes back as the two result words.
TEST_F(ProcessesTest, ReapReportsCauseAndStatus) {
  // Signal deaths give 128 plus the signal number: SIGTERM 15 gives 143, SIGKILL 9 gives 137,
  // SIGSEGV 11 gives 139. Only the last counts as a trap.
  struct Case {
    const char* args;
    bool terminate;  // ended by kill() with SIGTERM
    bool force;      // ... with SIGKILL
    uint32_t cause, status;
  } cases[] = {
      {"exit 7", false, false, kCauseExit, 7},
      {"exit 0", false, false, kCauseExit, 0},
      {"sleep 60000", true, false, kCauseKilled, 143},
      {"sleep 60000", true, true, kCauseKilled, 137},
      {"segv", false, false, kCauseTrap, 139},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProcessIdentity child = start(c.args);
    if (c.terminate) {
      KillRequest k = kill_of(child);
      k.force = c.force;
      EXPECT_EQ(p_.kill(k), kProcOk);
    }
    ReapResult r;
    ASSERT_EQ(reap_within(child.pid, &r), kProcOk);
    EXPECT_EQ(r.pid, child.pid);
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(ProcessesTest, ReapWithoutWaitingAnswersRunningOrNone) {
  ReapResult r;
  EXPECT_EQ(p_.reap(0, &r), kProcNoChildren);
  ProcessIdentity child = start("sleep 60000");
  EXPECT_EQ(p_.reap(0, &r), kProcChildRunning);
  EXPECT_EQ(p_.reap(child.pid, &r), kProcChildRunning);
  // A pid that is not a kept child answers kProcInvalidPid even while another child runs; the
  // "running" answer is for pid 0 or the child itself.
  EXPECT_EQ(p_.reap(child.pid + 100000, &r), kProcInvalidPid);
  ASSERT_EQ(p_.kill(kill_of(child)), kProcOk);
  ASSERT_EQ(reap_within(0, &r), kProcOk);
  EXPECT_EQ(r.pid, child.pid);
  EXPECT_EQ(p_.reap(0, &r), kProcNoChildren);
  // Once reported, the child is forgotten: asking for any child now finds none, and asking for
  // this pid finds an unknown one.
  EXPECT_EQ(p_.reap(child.pid, &r), kProcInvalidPid);
}

TEST_F(ProcessesTest, DiscardedChildIsNeverReportedAndLeavesNoZombie) {
  // The kept child makes the later answer telling: `reap(0)` must say "running", whereas a
  // reported discarded child would show up as kProcOk with status 3.
  ProcessIdentity kept = start("sleep 60000");
  ProcessIdentity discarded = start("exit 3", ChildResult::kDiscard);
  ASSERT_NE(discarded.pid, 0u);
  // Collected without anyone asking: its /proc entry goes (a zombie would keep it).
  const fs::path entry = "/proc/" + std::to_string(discarded.pid);
  auto until = steady_clock::now() + kPatience;
  while (fs::exists(entry) && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(entry));
  ReapResult r;
  EXPECT_EQ(p_.reap(0, &r), kProcChildRunning);
  EXPECT_EQ(p_.reap(discarded.pid, &r), kProcInvalidPid);
  ASSERT_EQ(p_.kill(kill_of(kept)), kProcOk);
  ASSERT_EQ(reap_within(0, &r), kProcOk);
  EXPECT_EQ(r.pid, kept.pid);
  EXPECT_EQ(p_.reap(0, &r), kProcNoChildren);
}

TEST(SplitArguments, RunsOfBlanksSeparateWords) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"  a  b ", {"a", "b"}},
      {"/rREGION1   0000000123S", {"/rREGION1", "0000000123S"}},
      {"\"a b\" 'c'", {"\"a", "b\"", "'c'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_arguments(c.text), c.words) << c.text;
}

// The argument text reaches the program as words, with no shell in between.
TEST_F(ProcessesTest, ArgumentTextArrivesAsWordsWithoutShell) {
  // Bait for a shell: if the text "; rm <victim>" were interpreted, this file would disappear, and
  // the next case would create "y" and "z".
  const fs::path victim = dir_ / "x";
  std::ofstream(victim) << "keep";
  struct Case {
    std::string text;
    std::string lines;
  } cases[] = {
      {"/rREGION1   0000000123S", "/rREGION1\n0000000123S\n"},
      {"; rm " + victim.string(), ";\nrm\n" + victim.string() + "\n"},
      {"$(touch " + (dir_ / "y").string() + ") * `id` | >z", "$(touch\n" + (dir_ / "y").string() +
                                                                  ")\n*\n`id`\n|\n>z\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case needs its own file, or wait_for_file would return the report of the case before.
    const fs::path out = dir_ / ("words" + std::to_string(n++));
    ProcessIdentity child = start("words " + out.string() + " " + c.text);
    ReapResult r;
    ASSERT_EQ(reap_within(child.pid, &r), kProcOk);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(wait_for_file(out), c.lines);
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(dir_ / "y"));
  EXPECT_FALSE(fs::exists("z"));
}

TEST_F(ProcessesTest, ChildHasOnlyStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Below 3 the descriptor would be one of the standard three, which the child is meant to have,
  // and the test would prove nothing.
  ASSERT_GE(leaked, 3);
  const fs::path out = dir_ / "fds";
  ProcessIdentity child = start("fds " + out.string());
  ReapResult r;
  ASSERT_EQ(reap_within(child.pid, &r), kProcOk);
  close(leaked);
  EXPECT_EQ(wait_for_file(out), "0\n1\n2\n");
}

TEST_F(ProcessesTest, ChildStartsWithDefaultSignalsAndTheEnvironment) {
  // Blocked signals and ignored dispositions survive exec, so the parent sets both up to see that
  // spawn resets them. They are restored right after the start, before any assertion can leave the
  // test early and pass them on to later tests.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_usr2 = signal(SIGUSR2, SIG_IGN);
  auto old_hup = signal(SIGHUP, SIG_IGN);
  setenv("QRV_PROBE_VAR", "a b;c", 1);
  const fs::path out = dir_ / "state";
  ProcessIdentity child = start("state " + out.string());
  signal(SIGHUP, old_hup);
  signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ReapResult r;
  ASSERT_EQ(reap_within(child.pid, &r), kProcOk);
  std::istringstream lines(wait_for_file(out));
  std::string blocked, ignored, var;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  std::getline(lines, var);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // Signals 32 and 33 belong to the C library, which posix_spawn leaves ignored.
  ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
  // The 8 skipped characters are "SigIgn:" and the tab. Bit n-1 stands for signal n, so bits 31
  // and 32 are signals 32 and 33, while an inherited SIGHUP, signal 1, would leave 0x1 and fail.
  const unsigned long long mask = std::stoull(ignored.substr(8), nullptr, 16);
  EXPECT_EQ(mask & ~((1ull << 31) | (1ull << 32)), 0u) << ignored;
  EXPECT_EQ(var, "QRV_PROBE_VAR=a b;c");
}

TEST_F(ProcessesTest, ChildLeadsItsOwnProcessGroup) {
  ProcessIdentity child = start("sleep 60000");
  EXPECT_EQ(getpgid(static_cast<pid_t>(child.pid)), static_cast<pid_t>(child.pid));
  // A group of its own, but still the parent's session; only start_session gives a new one.
  EXPECT_EQ(getsid(static_cast<pid_t>(child.pid)), getsid(0));
}

TEST_F(ProcessesTest, FailedStartNamesTheProgramAndStartsNothing) {
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "not a program";
  chmod(plain.c_str(), 0644);
  const fs::path junk = dir_ / "junk";
  // The literal is split because a hex escape takes every hex digit after it, and E is one. The
  // file has the ELF magic but no valid header, and the execute bit set below lets it get past the
  // permission check to the format check.
  std::ofstream(junk) << "\x7f" "ELFjunk";
  chmod(junk.c_str(), 0755);
  struct Case {
    std::string program;
    int32_t rc;
  } cases[] = {
      {(dir_ / "missing").string(), kProcFileNotFound},
      {(dir_ / "missing" / "deeper").string(), kProcFileNotFound},
      {dir_.string(), kProcAccessDenied},
      {plain.string(), kProcAccessDenied},
      {junk.string(), kProcBadFormat},
      {"", kProcInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SpawnRequest req;
    req.program = c.program;
    req.arguments = "exit 0";
    ProcessIdentity child;
    // Filled beforehand so that the empty program name is tested too: spawn must overwrite it with
    // "".
    std::string failed = "unchanged";
    EXPECT_EQ(p_.spawn(req, &child, &failed), c.rc);
    EXPECT_EQ(failed, c.program);
    ReapResult r;
    EXPECT_EQ(p_.reap(0, &r), kProcNoChildren);
  }
}

TEST_F(ProcessesTest, KillChecksIdentity) {
  ProcessIdentity child = start("sleep 60000");
  ASSERT_NE(child.start_time, 0u);
  uint64_t t = 0;
  ASSERT_EQ(p_.start_time(child.pid, &t), kProcOk);
  EXPECT_EQ(t, child.start_time);

  KillRequest wrong = kill_of(child);
  wrong.start_time = child.start_time + 1;
  EXPECT_EQ(p_.kill(wrong), kProcInvalidPid);
  // With a start time of 987654 this asks for 4295954950, whose low 32 bits are again 987654. The
  // full comparison must refuse it, and the low-32-bit one further down must accept the same
  // request.
  wrong.start_time = child.start_time + (uint64_t{1} << 32);  // differs above the low 32 bits
  EXPECT_EQ(p_.kill(wrong), kProcInvalidPid);
  ReapResult r;
  EXPECT_EQ(p_.reap(child.pid, &r), kProcChildRunning);
  EXPECT_TRUE(alive(child.pid));

  // A record that kept only the low 32 bits still names the process.
  wrong.start_time_low32 = true;
  EXPECT_EQ(p_.kill(wrong), kProcOk);
  ASSERT_EQ(reap_within(child.pid, &r), kProcOk);
  EXPECT_EQ(r.status, 143u);
  // Gone now.
  EXPECT_EQ(p_.kill(kill_of(child)), kProcInvalidPid);
}

TEST_F(ProcessesTest, KillRefusesPidOneOrLess) {
  for (uint32_t pid : {0u, 1u}) {
    KillRequest k;
    k.pid = pid;
    uint64_t t = 0;
    if (pid == 1) {
      // Uses the real start time of pid 1, so the refusal cannot come from an identity mismatch.
      // To the system's kill, a target of 0 is the caller's own group and -1, the negated pid 1,
      // is every process it may signal.
      ASSERT_TRUE(read_start_time(1, &t));
    }
    k.start_time = t;
    k.scope = KillScope::kGroup;
    EXPECT_EQ(p_.kill(k), kProcInvalidParameter) << pid;
  }
}

// Nothing that is not a live process gets a signal, least of all this one.
TEST_F(ProcessesTest, KillOfNoProcessAnswersInvalidPid) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  // A thread id has a /proc entry but is not a process id. The worker publishes its id and stays
  // alive until `done`, so the id remains valid while the cases run.
  std::thread worker([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(milliseconds(1));
  });
  while (tid == 0) std::this_thread::sleep_for(milliseconds(1));
  uint64_t thread_start = 0;
  read_start_time(static_cast<uint32_t>(tid.load()), &thread_start);
  struct Case {
    uint32_t pid;
    uint64_t start_time;
  } cases[] = {
      {0x7FFFFFFFu, 0},
      {0xFFFFFFFFu, 0},
      {static_cast<uint32_t>(tid.load()), thread_start},
  };
  // 0x7FFFFFFF is beyond any pid Linux hands out, and 0xFFFFFFFF becomes -1 as a pid_t. The checks
  // are EXPECT, since leaving here would destroy a thread that has not been joined.
  for (const Case& c : cases) {
    KillRequest k;
    k.pid = c.pid;
    k.start_time = c.start_time;
    for (KillScope scope : {KillScope::kProcess, KillScope::kGroup}) {
      k.scope = scope;
      EXPECT_EQ(p_.kill(k), kProcInvalidPid) << c.pid;
    }
  }
  done = true;
  worker.join();
}

// Group scope ends what the child started; process scope only the child.
TEST_F(ProcessesTest, GroupKillEndsGrandchild) {
  for (KillScope scope : {KillScope::kProcess, KillScope::kGroup}) {
    SCOPED_TRACE(scope == KillScope::kGroup ? "group" : "process");
    const fs::path out = dir_ / (scope == KillScope::kGroup ? "g" : "p");
    ProcessIdentity child = start("group " + out.string());
    const std::string text = wait_for_file(out);
    ASSERT_FALSE(text.empty());
    const pid_t grandchild = std::stoi(text);
    // The grandchild is not this process's child and cannot be waited for. A pidfd becomes
    // readable when its process ends, and opening it before the kill ties it to the right process.
    int gfd = open_pidfd(grandchild);
    ASSERT_GE(gfd, 0);
    KillRequest k = kill_of(child);
    k.scope = scope;
    ASSERT_EQ(p_.kill(k), kProcOk);
    ReapResult r;
    ASSERT_EQ(reap_within(child.pid, &r), kProcOk);
    EXPECT_EQ(r.status, 143u);
    pollfd pfd{gfd, POLLIN, 0};
    // The group case returns as soon as the grandchild ends, with 20 s as the limit. The process
    // case must run into its 200 ms timeout, which poll reports as 0.
    int ready = poll(&pfd, 1, scope == KillScope::kGroup ? 20000 : 200);
    if (scope == KillScope::kGroup) {
      EXPECT_EQ(ready, 1) << "grandchild still running";
    } else {
      EXPECT_EQ(ready, 0) << "grandchild ended with its parent";
      // The child has been reaped, so TearDown's group kill no longer gets past the identity check
      // and would leave this grandchild sleeping.
      signal_pidfd(gfd, SIGKILL);
    }
    close(gfd);
  }
}

// A process that does not lead its group is signalled alone, never the group it is in.
TEST_F(ProcessesTest, GroupKillOfAMemberSignalsOnlyIt) {
  // The forked grandchild belongs to the child's group without leading it. It must end while the
  // group's leader, the child, keeps running.
  const fs::path out = dir_ / "member";
  ProcessIdentity child = start("group " + out.string());
  const std::string text = wait_for_file(out);
  ASSERT_FALSE(text.empty());
  ProcessIdentity member;
  member.pid = static_cast<uint32_t>(std::stoi(text));
  ASSERT_EQ(p_.start_time(member.pid, &member.start_time), kProcOk);
  int mfd = open_pidfd(static_cast<pid_t>(member.pid));
  ASSERT_GE(mfd, 0);
  KillRequest k = kill_of(member);
  k.scope = KillScope::kGroup;
  ASSERT_EQ(p_.kill(k), kProcOk);
  pollfd pfd{mfd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 20000), 1);
  close(mfd);
  ReapResult r;
  EXPECT_EQ(p_.reap(child.pid, &r), kProcChildRunning);
}

TEST_F(ProcessesTest, SessionChildOutlivesItsStarter) {
  // The launcher starts the session probe and exits; that probe reports once its parent pid is no
  // longer the launcher's. It polls 2000 times at 5 ms, about 10 s, which stays below kPatience.
  const fs::path out = dir_ / "session";
  ProcessIdentity launcher = start("launcher " + out.string() + " " + kProbe);
  ReapResult r;
  ASSERT_EQ(reap_within(launcher.pid, &r), kProcOk);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(wait_for_file(out), "own-session\nstdin-null\noutlived\n");
}

TEST_F(ProcessesTest, SessionOutputGoesToTheLog) {
  const fs::path log = dir_ / "log";
  std::ofstream(log) << "earlier\n";
  SessionRequest req;
  req.program = "/bin/echo";
  req.arguments = "started  in   session";
  req.log_path = log.string();
  ProcessIdentity child;
  ASSERT_EQ(p_.start_session(req, &child, nullptr), kProcOk);
  // It may already have ended; while it runs it leads a session of its own.
  EXPECT_TRUE(getsid(static_cast<pid_t>(child.pid)) == static_cast<pid_t>(child.pid) ||
              !alive(child.pid));
  auto until = steady_clock::now() + kPatience;
  std::string text;
  while (steady_clock::now() < until) {
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // "earlier" and its newline are 8 bytes, so anything longer means the child has written. The
    // old line must still be there, as the log is appended to.
    if (text.size() > 8) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(text, "earlier\nstarted in session\n");
  // The session child's result is discarded like any other.
  ReapResult r;
  EXPECT_EQ(p_.reap(0, &r), kProcNoChildren);
}

TEST_F(ProcessesTest, SessionWithUnwritableLogStartsNothing) {
  SessionRequest req;
  req.program = "/bin/echo";
  req.log_path = (dir_ / "no" / "log").string();
  ProcessIdentity child;
  std::string failed;
  EXPECT_EQ(p_.start_session(req, &child, &failed), kProcFileNotFound);
  // The name handed back is the file that could not be opened, here the log and not the program.
  EXPECT_EQ(failed, req.log_path);
}

// Fields are counted from the last ')': the state is field 3, so field 22 is the 20th word after
// it. The cases cover a name with parentheses, the largest 64-bit value, a line that is too short,
// a name without parentheses and a value that is not a number.
TEST(StartTime, ParsesFieldTwentyTwo) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t ticks;
  } cases[] = {
      {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1234 5", true, 987654},
      {"42 (a) b) c) R 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 7 1234 5", true, 7},
      {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 18446744073709551615 1", true,
       18446744073709551615ull},
      {"42 (sh) S 1 42", false, 0},
      {"42 sh S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 9 1", false, 0},
      {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 x9 1", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t t = 0;
    EXPECT_EQ(parse_start_time(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.ticks) << c.text;
    }
  }
  uint64_t own = 0;
  EXPECT_TRUE(read_start_time(static_cast<uint32_t>(getpid()), &own));
  EXPECT_GT(own, 0u);
}

}  // namespace
}  // namespace qrv
