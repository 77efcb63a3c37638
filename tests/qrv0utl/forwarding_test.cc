// The API forwarding library loaded from lib/ as a program loads it, its entries bound by
// name, and real child processes for the process and exit-list entries.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/lock/global_lock.h"
#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"

namespace fs = std::filesystem;

namespace qrv::utl {
namespace {

// Reaches the entries as a caller does: by name through the loader, then through a typed function
// pointer. Forwarding loads both libraries and keeps their paths in static strings, and entry()
// looks names up in the second. Children builds on it to start a probe program and poll for its
// end. ExitList adds a lock in a shared file mapping that the test and the probe both use, and
// reads from the lock's state what the probe left behind. The table holds the names both libraries
// must resolve, so the APPC entry is not in it.
const char* const kForwardingEntries[] = {
    kDosGetPID,       kDosSemClear,    kDosFSRamSemClear, kDosSemRequest,
    kDosFSRamSemRequest, kDosSemSet,   kDosSemWait,       kDosSleep,
    kDosGetSeg,       kDosAllocHuge,   kDosGetHugeShift,  kDosCreateQueue,
    kDosReadQueue,    kDosCWait,       kDosExecPgm,       kDosSetPrty,
    kDosStartSession, kDosGetinfoSeg,  kDosExitList,      kDosError,
    kDosAllocSeg,     kQrv0Ex16,       kWbtVideo,
};

std::string lower(std::string s) {
  // tolower is undefined for a negative value, so the character passes through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Forwarding : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, Children and ExitList included, so in a run of
  // several suites the same two libraries are loaded repeatedly. Dropping ZJLIBP and ZJMODP first
  // keeps the caller's environment out of the result.
  static void SetUpTestSuite() {
    unsetenv("ZJLIBP");
    unsetenv("ZJMODP");
    LoadStatus st = loader().load(kUtlWithAppc, &utl1_);
    ASSERT_TRUE(st.ok()) << st.text;
    st = loader().load(kUtlWithoutAppc, &utl2_);
    ASSERT_TRUE(st.ok()) << st.text;
  }

  // An entry of qrv0utl2.
  template <typename Fn>
  static Fn entry(const char* name) {
    void* address = nullptr;
    LoadStatus st = loader().resolve_in(utl2_, name, &address);
    // EXPECT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(st.ok()) << st.text;
    return reinterpret_cast<Fn>(address);
  }

  // Static because SetUpTestSuite fills them before a fixture object exists.
  static std::string utl1_, utl2_;
};
std::string Forwarding::utl1_;
std::string Forwarding::utl2_;

TEST_F(Forwarding, EveryEntryResolvesInThreeSpellings) {
  EXPECT_EQ(fs::path(utl2_).filename(), "qrv0utl2.so");
  for (const std::string& path : {utl1_, utl2_}) {
    for (const char* name : kForwardingEntries) {
      void* as_given = nullptr;
      void* lowered = nullptr;
      void* raised = nullptr;
      ASSERT_TRUE(loader().resolve_in(path, name, &as_given).ok()) << name << " in " << path;
      ASSERT_TRUE(loader().resolve_in(path, lower(name), &lowered).ok()) << name;
      ASSERT_TRUE(loader().resolve_in(path, upper(name), &raised).ok()) << name;
      // Equal addresses show that the spelling selects the same function, not merely that each
      // spelling is found.
      EXPECT_EQ(as_given, lowered) << name;
      EXPECT_EQ(as_given, raised) << name;
    }
  }
}

TEST_F(Forwarding, AppcEntryOnlyInQrv0utl1AndCarriesTheVerb) {
  void* address = nullptr;
  EXPECT_EQ(loader().resolve_in(utl2_, kAppcC, &address).code, kLoadNoEntry);
  ASSERT_TRUE(loader().resolve_in(utl1_, "__appc_c", &address).ok());
  // TP_STARTED answers 0 and a program id; TP_ENDED of an unknown one a parameter check.
  alignas(8) unsigned char verb[180] = {0x14, 0x00};
  // The name fills bytes 10 to 17, padded with blanks; copying 8 bytes leaves out the literal's
  // NUL.
  std::memcpy(verb + 10, "RA01LU  ", 8);
  EXPECT_EQ(reinterpret_cast<AppcCFn>(address)(verb), 0);
  // Bytes 4 and 5 are read high byte first: 00 00 gives 0 here, and 00 01 gives the 1 expected of
  // the second verb.
  EXPECT_EQ(verb[4] << 8 | verb[5], 0);
  alignas(8) unsigned char end[180] = {0x13, 0x00};
  std::memset(end + 10, 0xee, 8);
  EXPECT_EQ(reinterpret_cast<AppcCFn>(address)(end), 1);
  EXPECT_EQ(end[4] << 8 | end[5], 1);
}

TEST_F(Forwarding, AllocSegInUpperCaseGivesZeroedMemory) {
  auto alloc_seg = entry<DosAllocSegFn>("__DOSALLOCSEG");
  auto alloc_huge = entry<DosAllocHugeFn>(kDosAllocHuge);
  void* p = nullptr;
  ASSERT_EQ(alloc_seg(260, &p, 1), 0);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 260; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], 0);
  // The block goes back through std::free, so the entry has to hand out memory from the malloc
  // family.
  std::free(p);
  void* huge = nullptr;
  // 2 segments of 65536 bytes and 16 bytes more make 131088, so the last valid offset is 2 * 65536
  // + 15 = 131087.
  ASSERT_EQ(alloc_huge(2, 16, &huge, 0, 0), 0);
  static_cast<unsigned char*>(huge)[2 * 65536 + 15] = 1;  // the whole size is there
  EXPECT_EQ(static_cast<unsigned char*>(huge)[65536], 0);
  std::free(huge);
  EXPECT_EQ(alloc_huge(0, 0, &huge, 0, 0), kUtlInvalidParameter);
}

TEST_F(Forwarding, GetPidGivesProcessThreadAndParent) {
  PidInfo info{};
  ASSERT_EQ(entry<DosGetPIDFn>(kDosGetPID)(&info), 0);
  EXPECT_EQ(info.pid, static_cast<uint32_t>(getpid()));
  // The kernel's thread id, which equals the process id only on the main thread.
  EXPECT_EQ(info.tid, static_cast<uint32_t>(syscall(SYS_gettid)));
  EXPECT_EQ(info.parent_pid, static_cast<uint32_t>(getppid()));
}

TEST_F(Forwarding, RamSemaphoreEntries) {
  alignas(4) uint32_t word = 0;
  auto set = entry<DosSemSetFn>(kDosSemSet);
  auto clear = entry<DosSemClearFn>(kDosSemClear);
  auto wait = entry<DosSemWaitFn>(kDosSemWait);
  auto request = entry<DosSemRequestFn>(kDosSemRequest);
  // A word of 0 is clear and 1 is set. With timeout 0, waiting on the clear word succeeds at once,
  // while a wait or request on the set word answers 121. A timeout of -2 is refused with 87. After
  // the clear, a request succeeds and leaves the word at 1 again, whereas a wait only looks.
  EXPECT_EQ(wait(&word, 0), 0);
  ASSERT_EQ(set(&word), 0);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(wait(&word, 0), 121);
  EXPECT_EQ(wait(&word, -2), 87);
  EXPECT_EQ(request(&word, 0), 121);
  ASSERT_EQ(clear(&word), 0);
  EXPECT_EQ(request(&word, 0), 0);
  EXPECT_EQ(word, 1u);
}

TEST_F(Forwarding, FastSafeSemaphoreEntries) {
  alignas(8) unsigned char area[0x100] = {};
  void* sem = area + kAreaGlobalLockOffset;
  ASSERT_EQ(global_lock_init(sem), 0);
  auto request = entry<DosFSRamSemRequestFn>(kDosFSRamSemRequest);
  auto clear = entry<DosFSRamSemClearFn>(kDosFSRamSemClear);
  ASSERT_EQ(request(sem, 0), 0);
  // The owner asks again and the request nests instead of blocking, even with -1. The count
  // becomes 2, so it takes two clears to bring the owner to 0, and a third answers 288.
  ASSERT_EQ(request(sem, -1), 0);
  EXPECT_EQ(fs_ram_sem_state(sem).count, 2);
  EXPECT_EQ(fs_ram_sem_state(sem).owner, getpid());
  EXPECT_EQ(clear(sem), 0);
  EXPECT_EQ(clear(sem), 0);
  EXPECT_EQ(fs_ram_sem_state(sem).owner, 0);
  EXPECT_EQ(clear(sem), 288);
}

TEST_F(Forwarding, ServicesWithoutALinuxFormAnswerOne) {
  // The outputs start with recognisable patterns, so the checks below show that a refused call
  // wrote nothing to them.
  uint16_t word = 0x7777;
  uint16_t word2 = 0x7777;
  uint32_t request = 0x77777777;
  void* data = &word;
  uint8_t priority = 0x77;
  EXPECT_EQ(entry<DosGetHugeShiftFn>(kDosGetHugeShift)(&word), 1);
  EXPECT_EQ(entry<DosCreateQueueFn>(kDosCreateQueue)(&word, 0, "\\QUEUES\\X"), 1);
  EXPECT_EQ(entry<DosReadQueueFn>(kDosReadQueue)(1, &request, &word, &data, 0, 0, &priority,
                                                 nullptr),
            1);
  EXPECT_EQ(entry<DosSetPrtyFn>(kDosSetPrty)(0, 2, 0, 0), 1);
  EXPECT_EQ(entry<DosGetinfoSegFn>(kDosGetinfoSeg)(&word, &word2), 1);
  EXPECT_EQ(word, 0x7777);
  EXPECT_EQ(word2, 0x7777);
  EXPECT_EQ(request, 0x77777777u);
  EXPECT_EQ(data, &word);
  EXPECT_EQ(priority, 0x77);
  // The exception in this group: it answers 0, not 1.
  EXPECT_EQ(entry<DosErrorFn>(kDosError)(2), 0);
}

TEST_F(Forwarding, ExitListRefusals) {
  auto exit_list = entry<DosExitListFn>(kDosExitList);
  ExitRoutine never = [](uint16_t) {};
  EXPECT_EQ(exit_list(9, never), kUtlInvalidFunction);
  // The routine was never added, so there is nothing to remove and the call is refused.
  EXPECT_EQ(exit_list(kExitListRemove, never), kUtlInvalidParameter);
  EXPECT_EQ(exit_list(kExitListAdd, nullptr), kUtlInvalidParameter);
  EXPECT_EQ(exit_list(kExitListDone, nullptr), 0);
}

TEST_F(Forwarding, GetSegRefusesKeyZero) {
  // Pointing the variable at itself gives it a known value other than null, so a refused call that
  // still stored something would show.
  void* address = &address;
  EXPECT_EQ(entry<DosGetSegFn>(kDosGetSeg)(0, &address), 87);
  EXPECT_EQ(address, &address);
}

// --- Child processes ----------------------------------------------------------------------

std::string probe() { return std::string(QRV_BUILD_DIR) + "/test/utl_probe"; }

// The argument area of DosExecPgm: program name, NUL, text, NUL, NUL.
std::string area(const std::string& text) {
  // The NULs are appended one by one because a literal assigned to a string ends at its first NUL.
  // For "exit 7" the area is 9 + 1 + 6 + 2 = 18 bytes.
  std::string a = "utl_probe";
  a += '\0';
  a += text;
  a += '\0';
  a += '\0';
  return a;
}

class Children : public Forwarding {
 protected:
  int32_t exec(uint16_t flags, const std::string& text, ResultCodes* rc,
               const std::string& program = probe()) {
    std::string a = area(text);
    // Cleared before each call, so a name found here afterwards comes from this call and not an
    // earlier one.
    std::memset(object_, 0, sizeof object_);
    return entry<DosExecPgmFn>(kDosExecPgm)(object_, sizeof object_, flags, a.data(), nullptr,
                                            rc, program.c_str());
  }
  // DosCWait without waiting, polled until the child has ended (at most 20 s).
  int32_t wait_for(uint32_t pid, ResultCodes* rc, uint32_t* ended) {
    auto cwait = entry<DosCWaitFn>(kDosCWait);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int32_t r = cwait(kCWaitProcess, kCWaitNoWait, rc, ended, pid);
      // 129 means the child is still running; another answer, errors included, ends the polling.
      // Past the deadline the 129 itself is returned, which fails the caller's check for 0.
      if (r != 129 || std::chrono::steady_clock::now() > deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  char object_[32];
};

TEST_F(Children, ExecAndWaitReportExitCodeAndWords) {
  // For "args" the expected code is the number of words after it: runs of blanks count as one
  // separator, and ";" is a plain word, so "; rm x" gives 3 and no shell interprets it.
  struct Case {
    std::string text;
    uint32_t want;
  } cases[] = {
      {"exit 7", 7},
      {"args /rREGION1   0000000123S", 2},
      {"args ; rm x", 3},
      {"args   a   b  ", 2},
  };
  for (const Case& c : cases) {
    ResultCodes rc{};
    ASSERT_EQ(exec(kExecAsyncKeep, c.text, &rc), 0) << c.text;
    // After an asynchronous start the termination field carries the child's process id; after a
    // wait it carries how the child ended.
    uint32_t pid = rc.termination;
    ASSERT_GT(pid, 1u);
    ResultCodes end{};
    uint32_t ended = 0;
    // Process id 0 accepts whichever child ends, so the check on `ended` relies on one child being
    // outstanding at a time.
    ASSERT_EQ(wait_for(0, &end, &ended), 0) << c.text;
    EXPECT_EQ(ended, pid);
    EXPECT_EQ(end.termination, 0u) << c.text;
    EXPECT_EQ(end.result, c.want) << c.text;
  }
  ResultCodes end{};
  uint32_t ended = 0;
  // Each child has been collected by now, and a wait with none left answers 128.
  EXPECT_EQ(entry<DosCWaitFn>(kDosCWait)(kCWaitProcess, kCWaitNoWait, &end, &ended, 0), 128);
}

TEST_F(Children, SynchronousExecWaitsForTheChild) {
  ResultCodes rc{};
  ASSERT_EQ(exec(kExecSync, "exit 5", &rc), 0);
  // No wait follows: a synchronous start fills in the final codes itself, so termination is not a
  // process id here.
  EXPECT_EQ(rc.termination, 0u);
  EXPECT_EQ(rc.result, 5u);
}

TEST_F(Children, DiscardedChildIsNeverReported) {
  ResultCodes rc{};
  ASSERT_EQ(exec(kExecAsyncDiscard, "exit 3", &rc), 0);
  uint32_t pid = rc.termination;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Signal 0 only tests whether the process exists. An ended child that nobody has collected still
  // exists, so the loop ends early only once the child has been collected without DosCWait.
  while (kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ResultCodes end{};
  uint32_t ended = 0;
  EXPECT_EQ(entry<DosCWaitFn>(kDosCWait)(kCWaitProcess, kCWaitNoWait, &end, &ended, 0), 128);
}

TEST_F(Children, MissingProgramAnswersTwoWithItsName) {
  ResultCodes rc{};
  EXPECT_EQ(exec(kExecAsyncKeep, "", &rc, "/nonexistent/qrvnone"), 2);
  // The name is 20 characters and a NUL, which fits the 32 bytes of object_.
  EXPECT_STREQ(object_, "/nonexistent/qrvnone");
  EXPECT_EQ(exec(kExecAsyncKeep, "", &rc, "../qrvnone.exe"), 2);
  EXPECT_EQ(exec(9, "", &rc), 87);
  StartData data{};
  data.length = 50;
  data.pgm_name = "/nonexistent/qrvnone";
  uint16_t session = 0;
  uint32_t pid = 0;
  EXPECT_EQ(entry<DosStartSessionFn>(kDosStartSession)(&data, &session, &pid), 2);
}

TEST_F(Children, StartSessionStartsTheProgramWithItsInputs) {
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "qrv-utl-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path marker = fs::path(tmpl) / "started";
  std::string inputs = "touch " + marker.string();
  // StartData holds bare pointers, so the program and input strings are kept in locals that
  // outlive the call.
  std::string program = probe();
  StartData data{};
  data.length = 50;
  data.fg_bg = 1;
  data.inherit_opt = 1;
  data.pgm_name = program.c_str();
  data.pgm_inputs = inputs.c_str();
  uint16_t session = 0;
  uint32_t pid = 0;
  ASSERT_EQ(entry<DosStartSessionFn>(kDosStartSession)(&data, &session, &pid), 0);
  EXPECT_GT(pid, 1u);
  EXPECT_NE(session, 0);
  // The call may return before the child has run, so the marker file is polled for; it appears
  // only if the inputs reached the program.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(tmpl);
}

// --- The exit list guarding the global lock -------------------------------------------------

class ExitList : public Children {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qrv-utl-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "area";
    int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // A new file is empty, and touching a mapped page beyond the end of its file raises SIGBUS, so
    // it is sized before it is used.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    // MAP_SHARED lets the probe, which is given the file's path, work on the same lock. The
    // mapping stays valid after the descriptor is closed.
    area_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(area_, MAP_FAILED);
    sem_ = static_cast<char*>(area_) + kAreaGlobalLockOffset;
    ASSERT_EQ(global_lock_init(sem_), 0);
    ASSERT_EQ(global_lock_init(static_cast<char*>(sem_) + 0x200), 0);  // a second lock
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT stops SetUp, so area_ starts as MAP_FAILED to tell that
    // nothing was mapped.
    if (area_ != MAP_FAILED) munmap(area_, 4096);
    fs::remove_all(dir_);
  }
  // Runs the probe holding the lock at nesting 2, then requests the lock here.
  FsSemState after_probe(const std::string& how, ResultCodes* end) {
    ResultCodes rc{};
    EXPECT_EQ(exec(kExecAsyncKeep, "hold " + file_.string() + " " + how, &rc), 0);
    uint32_t ended = 0;
    EXPECT_EQ(wait_for(rc.termination, end, &ended), 0);
    // Asked only after the probe has ended, with timeout 0: the lock must be free or be taken over
    // from the dead owner at once. The state is copied before the clear, which gives up the
    // ownership being examined.
    EXPECT_EQ(fs_ram_sem_request(sem_, 0), 0);
    FsSemState s = fs_ram_sem_state(sem_);
    EXPECT_EQ(fs_ram_sem_clear(sem_), 0);
    probe_pid_ = rc.termination;
    return s;
  }

  fs::path dir_, file_;
  void* area_ = MAP_FAILED;
  void* sem_ = nullptr;
  uint32_t probe_pid_ = 0;
};

TEST_F(ExitList, RoutineReleasesTheLockAtNormalEnd) {
  ResultCodes end{};
  FsSemState s = after_probe("keep", &end);
  EXPECT_EQ(end.termination, 0u);
  EXPECT_EQ(end.result, 0u);
  // No takeover and no dead owner mean the lock was already free, although the probe had held it
  // at nesting 2. The count of 1 is this process's own request.
  EXPECT_EQ(s.takeover, 0);
  EXPECT_EQ(s.dead_pid, 0);
  EXPECT_EQ(s.count, 1);
}

TEST_F(ExitList, RemovedRoutineLeavesTheLockToATakeover) {
  ResultCodes end{};
  FsSemState s = after_probe("remove", &end);
  EXPECT_EQ(end.result, 0u);
  // With the routine removed, the lock still belonged to the dead probe; the request succeeds by
  // takeover and records whose lock it was.
  EXPECT_EQ(s.takeover, 1);
  EXPECT_EQ(static_cast<uint32_t>(s.dead_pid), probe_pid_);
}

TEST_F(ExitList, ASecondGuardReplacesTheFirst) {
  ResultCodes end{};
  FsSemState s = after_probe("replaced", &end);
  EXPECT_EQ(end.result, 0u);
  // The takeover shows that the first lock was still held when the probe ended, while the second
  // one, 0x200 bytes further on, has no owner.
  EXPECT_EQ(s.takeover, 1);
  EXPECT_EQ(fs_ram_sem_state(static_cast<char*>(sem_) + 0x200).owner, 0);
}

TEST_F(ExitList, RoutineLeavesALockHeldByAnotherProcessAlone) {
  // This process holds the lock before the probe starts. after_probe is not used here because its
  // own request would nest and raise the count to 2, hiding whether the probe had changed it.
  ASSERT_EQ(fs_ram_sem_request(sem_, 0), 0);
  ResultCodes rc{};
  ASSERT_EQ(exec(kExecAsyncKeep, "hold " + file_.string() + " none", &rc), 0);
  ResultCodes end{};
  uint32_t ended = 0;
  ASSERT_EQ(wait_for(rc.termination, &end, &ended), 0);
  EXPECT_EQ(end.result, 0u);
  FsSemState s = fs_ram_sem_state(sem_);
  EXPECT_EQ(s.owner, getpid());
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.takeover, 0);
  EXPECT_EQ(fs_ram_sem_clear(sem_), 0);
}

TEST_F(ExitList, KilledProcessRunsNoRoutine) {
  ResultCodes end{};
  FsSemState s = after_probe("kill", &end);
  EXPECT_EQ(end.termination, 3u);
  // SIGKILL is signal 9, so the result is 128 + 9 = 137. A process cannot catch it, so no exit
  // routine runs and the lock is left to a takeover.
  EXPECT_EQ(end.result, 128u + 9u);
  EXPECT_EQ(s.takeover, 1);
  EXPECT_EQ(static_cast<uint32_t>(s.dead_pid), probe_pid_);
}

}  // namespace
}  // namespace qrv::utl
