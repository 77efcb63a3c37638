// The terminal front end as a real process on a fixture region: terminal ids, the end of
// the connection by the operator, by a task and by a region shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/tmp/terminals.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "tests/region/installation.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

class FrontEndOnRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    fx_.area()->region_state = kStateRunning;
    fs::create_directories(inst_.zjdir() + "/lib");
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(inst_.put_key(fx_.key()));
    ::setenv("ZJMSGF", (std::string(QRV_BUILD_DIR) + "/share/qrvmsg.txt").c_str(), 1);
    ::setenv("ZJMODP", (std::string(QRV_BUILD_DIR) + "/test/taskproclib").c_str(), 1);
    stop_ = inst_.zjdir() + "/stop";
    ::setenv("FE_STOP", stop_.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      wait_child(p, 5000);
    }
    ::unsetenv("FE_KEYS");
    ::unsetenv("ZJMODP");
  }

  // Starts a front end with its output in `out`.
  pid_t start(const std::string& parameter, const std::string& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string driver = std::string(QRV_BUILD_DIR) + "/test/fe_driver";
      ::execl(driver.c_str(), driver.c_str(), "25", "80", parameter.c_str(), nullptr);
      ::_exit(127);
    }
    pids_.push_back(pid);
    return pid;
  }
  int finish(pid_t pid, int timeout_ms = 20000) {
    int code = wait_child(pid, timeout_ms);
    std::erase(pids_, pid);
    return code;
  }
  bool installed(const char* id) {
    lock_area();
    const bool found = tmp::terminal_lookup(fx_.area(), id) != nullptr;
    unlock_area();
    return found;
  }

  RegionFixture fx_;
  testing_region::Installation inst_{"DEMO"};
  std::string stop_;
  std::vector<pid_t> pids_;
};

TEST_F(FrontEndOnRegion, TwoFrontEndsGetDifferentIdsAndTheirEntriesGoWithThem) {
  const std::string out_a = inst_.zjdir() + "/a.out", out_b = inst_.zjdir() + "/b.out";
  pid_t a = start("/rDEMO", out_a);
  ASSERT_TRUE(wait_until([&] { return installed("A000"); }, 10000)) << read_file(out_a);
  pid_t b = start("/rDEMO", out_b);
  ASSERT_TRUE(wait_until([&] { return installed("B000"); }, 10000)) << read_file(out_b);
  EXPECT_TRUE(installed("A000"));
  std::ofstream(stop_) << "";
  EXPECT_EQ(finish(a), 0) << read_file(out_a);
  EXPECT_EQ(finish(b), 0) << read_file(out_b);
  EXPECT_NE(read_file(out_a).find("TERMINAL DISCONNECTED"), std::string::npos);
  EXPECT_FALSE(installed("A000"));
  EXPECT_FALSE(installed("B000"));
}

TEST_F(FrontEndOnRegion, ATakenIdIsRefusedWith103) {
  const std::string out_a = inst_.zjdir() + "/a.out", out_b = inst_.zjdir() + "/b.out";
  pid_t a = start("/rDEMO /tT001", out_a);
  ASSERT_TRUE(wait_until([&] { return installed("T001"); }, 10000)) << read_file(out_a);
  pid_t b = start("/rDEMO /tT001", out_b);
  EXPECT_EQ(finish(b), 103);
  EXPECT_NE(read_file(out_b).find("ZJSI2103E Error in registration of 3270 terminal"), std::string::npos)
      << read_file(out_b);
  EXPECT_TRUE(installed("T001"));
  std::ofstream(stop_) << "";
  EXPECT_EQ(finish(a), 0);
}

TEST_F(FrontEndOnRegion, ADisconnectFromTheTaskEndsTheTerminal) {
  GlobalRequestAnchor* anchor = fx_.anchor();
  pid_t task = fork_child([=] {
    testing::begin_child(anchor);
    testing::Requester t;
    if (t.call(1) != 0) return 10;
    if (t.call(3) != 0) return 11;
    t.stream("0\0\0", 3);
    if (t.call(6) != 0) return 12;
    return t.call(2) == 0 ? 0 : 13;
  });
  pids_.push_back(task);
  ::setenv("FE_KEYS", "\n", 1);
  const std::string out = inst_.zjdir() + "/fe.out";
  pid_t fe = start("/rDEMO", out);
  EXPECT_EQ(finish(fe), 0) << read_file(out);
  EXPECT_EQ(finish(task), 0);
  EXPECT_NE(read_file(out).find("TERMINAL DISCONNECTED\n"), std::string::npos) << read_file(out);
  EXPECT_EQ(read_file(out).find("DUE TO ERROR"), std::string::npos);
}

TEST_F(FrontEndOnRegion, AShutdownWhileIdleEndsWithSystemShutdown) {
  const std::string out = inst_.zjdir() + "/fe.out";
  pid_t fe = start("/rDEMO", out);
  ASSERT_TRUE(wait_until([&] { return installed("A000"); }, 10000)) << read_file(out);
  fx_.area()->region_state = kStateQuiescing;
  EXPECT_EQ(finish(fe), 0) << read_file(out);
  EXPECT_NE(read_file(out).find("SYSTEM SHUTDOWN"), std::string::npos) << read_file(out);
  EXPECT_FALSE(installed("A000"));
}

}  // namespace
}  // namespace qrv
