// qrvgrtrm on a real region: the sign-on check against the definitions, the security
// modes, the processes the immediate shutdown ends and those it leaves, and /S logging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/chain.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

const char* kUsers = R"([USER ALICE]
PASSWORD = Secret1
SECURITYKEYS = 8
[USER BOB]
PASSWORD = Secret2
SECURITYKEYS = 9
[USER CAROL]
PASSWORD = Secret3
SECURITYKEYS = 64
[GROUP G1]
)";

// A child that waits until it is signalled.
pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_TRUE(inst_.load_definitions(kUsers, &out)) << out;
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    a_ = fixture_.area();
    a_->region_state = kStateRunning;
    ASSERT_TRUE(inst_.put_key(fixture_.key()));
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  Pcb* block(pid_t pid, uint8_t state, Ptr32<Pcb>* chain) {
    auto* p = reinterpret_cast<Pcb*>(region_get(a_, kPcbLength, kTypeTaskPcb));
    std::memset(reinterpret_cast<uint8_t*>(p) + 8, 0, kPcbLength - 8);
    p->header.link.clear();
    p->state = state;
    p->pid.set(static_cast<uint32_t>(pid));
    p->start_time.set(pid > 0 ? start_time_low32(pid) : 0);
    p->wait_sem.set(1);
    if (chain != nullptr) chain_push_front<4>(*chain, p);
    return p;
  }
  pid_t child() {
    pid_t p = sleeper();
    children_.push_back(p);
    return p;
  }
  // Whether `pid` ended by SIGTERM (reaped here).
  bool terminated(pid_t pid) {
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (ended) std::erase(children_, pid);
    return ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }
  bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  Installation inst_;
  RegionFixture fixture_;
  RegionArea* a_ = nullptr;
  std::vector<pid_t> children_;
};

TEST_F(ShutdownTest, SignOnChecksKeysAndPasswords) {
  struct Case {
    uint8_t mode, key;
    const char* user;
    const char* password;
    const char* expect;  // message, and the reason for ST0004
    const char* reason;
  } cases[] = {
      {1, 8, "ALICE", "Secret1", "ST0005", nullptr},  // key 8: bit X'01' of byte 1
      {1, 9, "BOB", "Secret2", "ST0005", nullptr},    // key 9: bit X'80' of byte 2
      {1, 9, "ALICE", "Secret1", "ST0004", "02"},
      {1, 64, "CAROL", "Secret3", "ST0005", nullptr}, // key 64: bit X'01' of byte 8
      {1, 0, "ALICE", "secret1", "ST0004", "03"},     // case differs
      {1, 0, "NOBODY", "Secret1", "ST0004", "03"},
      {2, 0, "ALICE", "Secret1", "ST0003", nullptr},
      {3, 9, "ALICE", "wrong", "ST0005", nullptr},     // mode 3 checks nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " key " + std::to_string(c.key) + " mode " + std::to_string(c.mode));
    a_->shutdown_security_mode = c.mode;
    a_->shutdown_security_key = c.key;
    RunResult r = run_program("qrvgrtrm", {"/rR1", "/tNONE", std::string("/u") + c.user,
                                           std::string("/p") + c.password});
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
    if (c.reason != nullptr) {
      EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    }
    if (std::string(c.expect) == "ST0005") {
      EXPECT_NE(r.output.find("ST0010"), std::string::npos) << r.output;  // not installed
    } else {
      EXPECT_EQ(r.output.find("ST0005"), std::string::npos) << r.output;
    }
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output.find(c.password), std::string::npos) << r.output;  // never shown
    EXPECT_EQ(a_->region_state, kStateRunning);
    EXPECT_FALSE(a_->general_queue);
  }
}

TEST_F(ShutdownTest, ImmediateShutdownEndsTheRegionsProcesses) {
  const pid_t t1 = child(), t2 = child(), terminal_side = child(), bound = child(), global = child();
  block(terminal_side, 1, &a_->task_chain);
  block(t2, 2, &a_->task_chain);
  block(t1, 2, &a_->task_chain);
  block(bound, 2, &a_->bound_chain);
  block(0, 2, &a_->bound_chain);  // no process: skipped, never kill(0)
  a_->region_global->pid.set(static_cast<uint32_t>(global));
  a_->region_global->start_time.set(start_time_low32(global));
  RunResult r = run_program("qrvgrtrm", {"/rR1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("ST0005"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ST0007"), std::string::npos) << r.output;
  EXPECT_EQ(a_->region_state, kStateEnded);
  for (pid_t p : {t1, t2, bound, global}) EXPECT_TRUE(terminated(p)) << p;
  EXPECT_TRUE(running(terminal_side));  // the walk stops at the first class-1 block
  for (Pcb* b = a_->task_chain.get(); b; b = chain_next<4>(b)) {
    if (b->pid.get() != static_cast<uint32_t>(terminal_side)) {
      EXPECT_EQ(b->wait_sem.get(), 0u);
    }
  }
}

TEST_F(ShutdownTest, WithoutLockAndFromTheDaemon) {
  const pid_t t1 = child(), global = child();
  block(t1, 2, &a_->task_chain);
  a_->region_global->pid.set(static_cast<uint32_t>(global));
  a_->region_global->start_time.set(start_time_low32(global));
  // The region's lock is held here: /d never asks for it.
  ASSERT_EQ(process_state().os.fs_sem_request(a_->global_lock, -1), 0);
  RunResult r = run_program("qrvgrtrm", {"/S", "/RR1", "/d"}, 4000);
  process_state().os.fs_sem_clear(a_->global_lock);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.find("ST0007"), std::string::npos) << r.output;  // logged only
  EXPECT_NE(file_text(inst_.zjdir() + "/qrvmsg.log").find("ST0007"), std::string::npos);
  EXPECT_TRUE(terminated(t1));
  EXPECT_TRUE(terminated(global));
}

// The lock held by a process that does not give it back: after 5 s without it the shutdown
// goes on, and its trace entries do not wait for the lock either.
TEST_F(ShutdownTest, LockNeverGivenBack) {
  const pid_t t1 = child(), global = child();
  block(t1, 2, &a_->task_chain);
  a_->region_global->pid.set(static_cast<uint32_t>(global));
  a_->region_global->start_time.set(start_time_low32(global));
  a_->request_trace = 1;
  ASSERT_EQ(process_state().os.fs_sem_request(a_->global_lock, -1), 0);
  RunResult r = run_program("qrvgrtrm", {"/rR1"}, 20000);
  process_state().os.fs_sem_clear(a_->global_lock);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(terminated(t1));
  EXPECT_TRUE(terminated(global));
  EXPECT_FALSE(trace_entries(a_, 0x81, 0x14).empty());  // the posts were traced
}

TEST_F(ShutdownTest, BadSwitchesAndADownRegion) {
  RunResult r = run_program("qrvgrtrm", {"/rR1", "/Qbogus"});
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_NE(r.output.find("ZJ command parameter error: /Qbogus"), std::string::npos) << r.output;
  ASSERT_TRUE(inst_.put_key(0));
  r = run_program("qrvgrtrm", {"/rR1"});
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_NE(r.output.find("ST0002"), std::string::npos) << r.output;
  EXPECT_EQ(a_->region_state, kStateRunning);
}

}  // namespace
}  // namespace qrv::testing_region
