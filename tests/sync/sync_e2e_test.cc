// The segment, lock and semaphore services between this test and separately started
// programs (sync_probe), over a real shared segment.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/global_lock.h"
#include "platform/ramsem/ramsem.h"
#include "platform/segment/segment.h"

// Each test builds a segment in this process, starts sync_probe programs that attach it by its
// key, and compares what both sides see. The two sides keep in step in two ways: by lines the
// probe prints on a pipe, and by words or semaphores in the segment itself. A probe's exit status
// then tells whether its own checks held. The waits here are bounded, so a stuck probe fails a
// test instead of hanging it.
extern char** environ;

namespace qrv {
namespace {

constexpr uint32_t kSize = 64 * 1024;

// One running sync_probe with its standard output on a pipe.
class Probe {
 public:
  Probe(const char* what, uint32_t key) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = std::string(QRV_BUILD_DIR) + "/test/sync_probe";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", key);
    std::string verb = what;
    char* argv[] = {program.data(), verb.data(), hex, nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, the probe's exit gives end of file on the
    // pipe; otherwise line() would sit out its 10 s.
    close(out[1]);
    out_ = out[0];
  }
  ~Probe() {
    // A process already collected by status() is left alone, because its id may by then belong to
    // another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The next line the probe printed, without its newline; empty after 10 s of silence.
  std::string line() {
    std::string text;
    char c;
    // The 10 s limit applies to each character, and text read before a timeout or end of file is
    // still returned.
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // The wait status once it has ended (bounded), -1 if it has not.
  int status() {
    int status = 0;
    // 1000 tries with 10 ms pauses give the probe about 10 s to end.
    for (int i = 0; i < 1000 && !reaped_; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reaped_ ? status : -1;
  }
  void kill(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// The -1 that status() gives for a probe still running is not a clean exit.
bool exited_zero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A fresh segment laid out like the start of a region shared area: the global lock at
// +0x92, a RAM semaphore at +0x200 (set).
class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    uint16_t rc;
    // A key already in use is replaced by a new draw; any other failure leaves the loop and is
    // reported by the assertion below.
    do {
      key_ = draw_segment_key();
      rc = segment_service().create(key_, kSize, kSegDefaultBase, 1, kSegNoGroup, &seg_, &error);
    } while (rc == kSegExists);
    ASSERT_EQ(rc, kSegOk) << error;
    // Lock and semaphore must be ready before a probe starts, since the probe only attaches and
    // uses them.
    ASSERT_EQ(global_lock_init(lock()), kSemOk);
    ASSERT_EQ(ram_sem_set(sem()), kSemOk);
  }
  void TearDown() override {
    segment_service().detach(key_);
    segment_service().remove(key_, nullptr);
  }
  uint32_t* words() { return static_cast<uint32_t*>(seg_.base); }
  void* lock() { return static_cast<char*>(seg_.base) + kAreaGlobalLockOffset; }
  void* sem() { return static_cast<char*>(seg_.base) + 0x200; }

  uint32_t key_ = 0;
  Segment seg_;
};

TEST_F(SyncE2E, TwoProgramsShareTheAreaAtOneAddress) {
  // Stored before the probe starts, because the probe reads word 0 once and exits with 12 if the
  // value is missing.
  std::atomic_ref<uint32_t>(words()[0]).store(0x11111111);
  Probe probe("share", key_);
  EXPECT_EQ(std::stoull(probe.line(), nullptr, 16), uintptr_t{kSegDefaultBase});
  for (int i = 0; i < 1000 && std::atomic_ref<uint32_t>(words()[1]).load() != 0x22222222; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(std::atomic_ref<uint32_t>(words()[1]).load(), 0x22222222u);
  // Word 2 releases the probe, which writes word 3 before it exits; waiting for its status
  // therefore makes the last check free of a race.
  std::atomic_ref<uint32_t>(words()[2]).store(0x33333333);
  EXPECT_TRUE(exited_zero(probe.status()));
  EXPECT_EQ(std::atomic_ref<uint32_t>(words()[3]).load(), 0x44444444u);
}

TEST_F(SyncE2E, AKilledHolderInAnotherProgramLeavesATakeover) {
  Probe holder("hold", key_);
  // The probe prints "held" after its second request succeeded, hence the count of 2 below.
  ASSERT_EQ(holder.line(), "held");
  EXPECT_EQ(fs_ram_sem_request(lock(), 0), kSemTimeout);
  EXPECT_EQ(fs_ram_sem_state(lock()).owner, holder.pid());
  EXPECT_EQ(fs_ram_sem_state(lock()).count, 2);
  holder.kill(SIGKILL);
  // Collecting the status ensures that the holder has really ended before the lock is requested.
  int status = holder.status();
  ASSERT_TRUE(status >= 0 && WIFSIGNALED(status));
  ASSERT_EQ(fs_ram_sem_request(lock(), 5000), kSemOk);
  FsSemState s = fs_ram_sem_state(lock());
  EXPECT_EQ(s.owner, getpid());
  // The new owner starts at 1 and does not inherit the dead holder's count of 2.
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.takeover, 1);
  EXPECT_EQ(s.dead_pid, holder.pid());
  EXPECT_EQ(fs_ram_sem_clear(lock()), kSemOk);
}

TEST_F(SyncE2E, ClearWakesWaitersInThreeOtherPrograms) {
  std::vector<std::unique_ptr<Probe>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<Probe>("wait", key_));
    ASSERT_EQ(waiters.back()->line(), "waiting");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them reach the wait
  ASSERT_EQ(ram_sem_clear(sem()), kSemOk);
  // One clear has to release all three: a probe exits 0 only if its wait succeeded.
  for (auto& w : waiters) EXPECT_TRUE(exited_zero(w->status()));
}

}  // namespace
}  // namespace qrv
