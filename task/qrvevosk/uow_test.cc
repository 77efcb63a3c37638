// Units of work of real tasks over two recoverable files: what a normal end, an abend and a
// syncpoint command within the task leave in the files, as a fresh process reads them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>

#include "global/storage.h"
#include "platform/rfh/test_support.h"
#include "global/records/schedule_request.h"
#include "task/qrvevosk/harness_process.h"

namespace qrv {
namespace {

class UnitOfWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.at("filea");
    b_ = dir_.at("fileb");
    ASSERT_EQ(rfh::testing::create_file(a_, rfh::kIndexed, 8, 8, {0, 4}), "00");
    ASSERT_EQ(rfh::testing::create_file(b_, rfh::kIndexed, 8, 8, {0, 4}), "00");
    ::setenv("UOW_FILE_A", a_.c_str(), 1);
    ::setenv("UOW_FILE_B", b_.c_str(), 1);
    ::setenv("ZJTRANP", QRV_BUILD_DIR "/test/taskmods", 1);
    hp_ = std::make_unique<HarnessProcess>(
        std::initializer_list<const char*>{"QRVEEXIN", "QRVESYNC"});
    ASSERT_TRUE(hp_->ok()) << hp_->error();
    hp_->harness().define_program("UOWPROG");
    hp_->harness().define_transaction("UOW1", "UOWPROG");
    task("put K001base");
  }
  void TearDown() override { hp_.reset(); }

  // One cycle of the general loop for a scheduled UOW1 running `steps`, the next cycle's
  // syncpoint included.
  void task(const std::string& steps) {
    ::setenv("UOW_STEPS", steps.c_str(), 1);
    TaskProcess& p = hp_->process();
    auto* data = static_cast<uint8_t*>(task_get(&hp_->harness().block(),
                                                kPendingLinkSize + kScheduleRequestLength,
                                                kTypeScheduleCopy));
    std::memset(data, 0, kPendingLinkSize + kScheduleRequestLength);
    uint8_t* image = data + kPendingLinkSize;
    image[0] = kTypeScheduleReady;
    std::memcpy(image + 8, "UOW1", 4);
    hp_->terminal().pending_element = image;
    p.task_reset(5);
    p.scheduled_start();
    hp_->vector().rollback = p.task_state() == kTaskAbnormal ? 1 : 0;
    p.syncpoint();
  }

  // The record K001 of both files as a fresh process reads them: "A/B".
  std::string fresh_read() {
    int fd[2];
    if (::pipe(fd) != 0) return "pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fd[0]);
      std::string out;
      for (const std::string& f : {a_, b_}) {
        rfh::testing::Block blk(f, rfh::kIndexed, 8);
        blk.open(rfh::kOpenInput);
        blk.key_at(0, "K001");
        out += (blk.op(rfh::kReadRandom) == "00" ? blk.record() : "none") + "/";
      }
      ssize_t n = ::write(fd[1], out.data(), out.size());
      _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fd[1]);
    char buf[64];
    ssize_t n = ::read(fd[0], buf, sizeof buf);
    ::close(fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "child failed";
  }

  rfh::testing::TempDir dir_;
  std::string a_, b_;
  std::unique_ptr<HarnessProcess> hp_;
};

TEST_F(UnitOfWorkTest, ANormalEndKeepsTheChanges) {
  task("put K001new1");
  EXPECT_EQ(hp_->process().task_state(), kTaskNormal);
  EXPECT_EQ(fresh_read(), "K001new1/K001new1/");
}

TEST_F(UnitOfWorkTest, AnAbendAfterChangesLeavesBothFilesAsBefore) {
  task("put K001new1;abend ZZ02");
  EXPECT_EQ(hp_->process().task_state(), kTaskAbnormal);
  EXPECT_EQ(fresh_read(), "K001base/K001base/");
  EXPECT_EQ(hp_->messages.back(), "KC0001 CSMT UOW1|ZZ02| (USER ABEND)");
}

TEST_F(UnitOfWorkTest, ASyncpointCommandKeepsOnlyWhatCameBeforeIt) {
  task("put K001new1;sync;put K001new2;abend ZZ03");
  EXPECT_EQ(hp_->process().task_state(), kTaskAbnormal);
  EXPECT_EQ(fresh_read(), "K001new1/K001new1/");
}

// A task process killed in the middle of a unit of work: the other process's read for update
// gets the before-image, and a fresh open of each file shows every change backed out.
TEST_F(UnitOfWorkTest, AProcessKilledMidUnitOfWorkLeavesNothingHalfCommitted) {
  const std::string fifo = dir_.at("hold");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child is a task process of its own: its handler starts empty.
    ::setenv("UOW_STEPS", ("put K001dead;wait " + fifo).c_str(), 1);
    TaskProcess& p = hp_->process();
    auto* data = static_cast<uint8_t*>(task_get(&hp_->harness().block(),
                                                kPendingLinkSize + kScheduleRequestLength,
                                                kTypeScheduleCopy));
    std::memset(data, 0, kPendingLinkSize + kScheduleRequestLength);
    data[kPendingLinkSize] = kTypeScheduleReady;
    std::memcpy(data + kPendingLinkSize + 8, "UOW1", 4);
    hp_->terminal().pending_element = data + kPendingLinkSize;
    p.task_reset(6);
    p.scheduled_start();
    _exit(3);
  }
  ASSERT_GT(pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(fifo + ".ready") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool ready = std::filesystem::exists(fifo + ".ready");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (const std::string& f : {a_, b_}) {
    rfh::testing::Block blk(f, rfh::kIndexed, 8);
    ASSERT_EQ(blk.open(), "00");
    blk.key_at(0, "K001");
    EXPECT_EQ(blk.op(rfh::kReadRandomLock), "00");
    EXPECT_EQ(blk.record(), "K001base") << f;
    blk.close();
  }
  hp_->vector().rollback = 1;
  hp_->process().syncpoint();
  EXPECT_EQ(fresh_read(), "K001base/K001base/");
}

}  // namespace
}  // namespace qrv
