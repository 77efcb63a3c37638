// qrvgglbl run directly, with a daemon client that records its calls: the start-up
// requests in their order, the end of the region on SIGTERM, and a failed build.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/region/installation.h"

extern char** environ;

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The loop variable is unsigned so that a byte above 7F prints as two digits, not as a
// sign-extended int; each pass needs two digits and the NUL in `b`. The format matches the %02x of
// the recording client, so the texts can be compared directly.
std::string hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

class GlobalProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inst_.zjdir() + "/lib");
    // The recording client takes the place of the daemon client in the installation's own lib
    // directory.
    fs::copy_file(std::string(QRV_REGION_TEST_MODS) + "/qrv0crtp.so", inst_.zjdir() + "/lib/qrv0crtp.so");
    log_ = inst_.zjdir() + "/crtp.log";
    // Set before start(), because the child gets this process's environment; without CRTP_LOG the
    // recording client answers 0 and writes nothing.
    setenv("CRTP_LOG", log_.c_str(), 1);
    ASSERT_TRUE(inst_.create_config());
  }
  void TearDown() override {
    // `pid_` is above 0 only for a child that was started and not yet reaped. The test matters:
    // kill(0) would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("CRTP_LOG");
  }
  void start() {
    std::string path = std::string(QRV_BUILD_DIR) + "/bin/qrvgglbl";
    std::string out = inst_.zjdir() + "/qrvgglbl.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 must be opened before it is duplicated to 2. Both then share one file offset,
    // so messages and errors do not overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char arg[] = "/rR1";
    char* argv[] = {path.data(), arg, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The exit code, or -1 when it did not end within `limit`.
  int wait_end(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The pid is given up once reaped, so that TearDown cannot signal a later process that got
        // the same number.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Polls the call log for up to 20 s. It accepts more than `n` lines, so callers index only the
  // calls they waited for.
  bool calls_reach(size_t n) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (lines(file_text(log_)).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string out() { return file_text(inst_.zjdir() + "/qrvgglbl.out"); }

  Installation inst_;
  std::string log_;
  pid_t pid_ = 0;
};

TEST_F(GlobalProcessTest, StartUpRequestsThenEndOnSigterm) {
  std::string defs_out;
  ASSERT_TRUE(inst_.load_definitions(
      "[GROUP G1]\n[SIT S1]\nGROUPS = G1\nTASKS = 2\nPRINTER = YES\nQKN = TCP,NETBIOS,NAMEDPIPES,IPX\n", &defs_out))
      << defs_out;
  inst_.set_region_value("SIT", "S1");
  start();
  ASSERT_TRUE(calls_reach(7)) << file_text(log_) << out();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // The expected host name is cut to 30 characters and then at its first blank. gethostname gets
  // one byte less than the array, so the last byte stays NUL.
  std::string h(host, strnlen(host, 30));
  if (h.find(' ') != std::string::npos) h.resize(h.find(' '));
  std::vector<std::string> got = lines(file_text(log_));
  // The log shows 64 bytes for each call, so a shorter text is filled up to 64 before conversion,
  // giving 128 digits.
  auto buffer = [](std::string text, char fill) {
    text.resize(64, fill);
    return hex(text);
  };
  // The NUL is appended as a character because a literal converted to std::string ends at its
  // first NUL. It belongs to the expected buffer, ahead of the fill.
  std::string task = std::string("-rR1      ") + '\0';
  std::string tcp = "/PQKNTCP /M" + h + '\0';
  // Each line is function, count and buffer; the 2 in the first is TASKS = 2. The QKN requests
  // come as TCP, NAMP, NETB, IPX, not in the order of the definition, and only the TCP buffer is
  // filled with NULs after its text.
  std::vector<std::string> want = {
      "4 2 " + buffer(task, ' '),
      "5 0 " + buffer("", '\0'),
      "6 0 " + buffer(tcp, '\0'),
      "6 0 " + buffer(std::string("/PQKNNAMP") + '\0', ' '),
      "6 0 " + buffer(std::string("/PQKNNETB") + '\0', ' '),
      "6 0 " + buffer(std::string("/PQKNIPX") + '\0', ' '),
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.at(i), want[i]) << i;
  // The seventh call is checked for its function alone; the blank keeps a function such as 20 from
  // matching.
  EXPECT_EQ(got.at(6).substr(0, 2), "2 ");
  EXPECT_NE(out().find("SI1000"), std::string::npos) << out();
  const std::string key = inst_.region_value("SHMKEY");
  ASSERT_NE(key, "0");
  char shm[32];
  // SHMKEY is read as a decimal number, while the file name has it as eight hexadecimal digits:
  // 255 would give qrv.000000ff.
  std::snprintf(shm, sizeof shm, "/dev/shm/qrv.%08lx", std::stoul(key));
  EXPECT_TRUE(fs::exists(shm));

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_end(10s), 0) << out();
  EXPECT_EQ(lines(file_text(log_)).back().substr(0, 3), "13 ");
  EXPECT_FALSE(fs::exists(shm));
  EXPECT_EQ(inst_.region_value("SHMKEY"), "0");
}

TEST_F(GlobalProcessTest, FailedBuildReportsOnlyFunctionThree) {
  inst_.set_region_value("SIT", "NOSUCH");  // and no qrvdrdat at all
  start();
  const int rc = wait_end(20s);
  EXPECT_NE(rc, 0) << out();
  // wait_end gives -1 on a timeout, which would pass the check for nonzero, so a hang is excluded
  // separately.
  EXPECT_NE(rc, -1) << out();
  std::vector<std::string> got = lines(file_text(log_));
  ASSERT_EQ(got.size(), 1u) << file_text(log_);
  EXPECT_EQ(got[0].substr(0, 2), "3 ");
  EXPECT_NE(out().find("SI1860"), std::string::npos) << out();
  EXPECT_EQ(inst_.region_value("SHMKEY"), "0");
}

}  // namespace
}  // namespace qrv::testing_region
