// qrvtqkn started by hand on a fixture region published as R1 of a private installation: its
// command line, the configuration and attach failures, binding each protocol module, the
// slot of its protocol in the region shared area and its end when the region stops.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    a_ = fixture_.area();
    a_->region_state = kStateRunning;
    out_ = inst_.zjdir() + "/gateway.out";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts qrvtqkn with `args`, its output to out_.
  void start(const std::vector<std::string>& args) {
    fs::remove(out_);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      std::string program = std::string(QRV_BUILD_DIR) + "/bin/qrvtqkn";
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  std::string output() { return read_file(out_); }
  // Waits for the gateway to end; its exit code.
  int ended() {
    int rc = wait_child(pid_, 10000);
    pid_ = -1;
    return rc;
  }

  Installation inst_;
  RegionFixture fixture_;
  RegionArea* a_ = nullptr;
  std::string out_;
  pid_t pid_ = -1;
};

TEST_F(GatewayTest, UsageAndParameterErrors) {
  RunResult r = run_program("qrvtqkn", {"/h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("ZJ QKN gateway."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("/p{qkn-protocol}  QKN communication protocol"), std::string::npos);
  for (const char* bad : {"/pFOO", "/x"}) {
    r = run_program("qrvtqkn", {"/rR1", bad});
    EXPECT_NE(r.exit_code, 0) << bad;
    EXPECT_NE(r.output.find(std::string("ZJ command parameter error: ") + bad), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("CS1106"), std::string::npos) << r.output;  // no attach tried
  }
  for (const auto& slot : a_->gateway_pcb) EXPECT_TRUE(slot.get() == nullptr);
}

TEST_F(GatewayTest, RegionNotRunningOrBadConfiguration) {
  RunResult r = run_program("qrvtqkn", {"/rR1", "/pQKNNAMP"});  // no key published
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("CS1106"), std::string::npos) << r.output;
  std::ofstream(inst_.region_dir() + "/region.cfg", std::ios::app) << "\n\nNOT A LINE\n";
  std::string text = read_file(inst_.region_dir() + "/region.cfg");
  // Line 3 made bad whatever the file held.
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    lines.push_back(text.substr(p, e - p));
    p = e == std::string::npos ? text.size() : e + 1;
  }
  while (lines.size() < 3) lines.push_back("");
  lines[2] = "NOT A LINE";
  std::ofstream f(inst_.region_dir() + "/region.cfg", std::ios::trunc);
  for (const auto& l : lines) f << l << "\n";
  f.close();
  r = run_program("qrvtqkn", {"/rR1"});
  EXPECT_EQ(r.exit_code, 7) << r.output;
  EXPECT_NE(r.output.find("CS1131"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CS1133"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("0003"), std::string::npos) << r.output;
}

// Each protocol binds, serves in its slot with its name in the process control block, and
// ends when the region stops; NetBIOS and IPX load and cannot open their server.
TEST_F(GatewayTest, BindsServesInItsSlotAndEndsWithTheRegion) {
  ASSERT_TRUE(inst_.put_key(fixture_.key()));
  std::ofstream(inst_.zjdir() + "/files/sys/qkntcp.cfg") << "ZJ-R1 = 127.0.0.1:" << free_loopback_port() << "\n";
  const std::string key = inst_.zjdir() + "/files/sys/qkntcp.key";
  std::ofstream(key) << "ZJ-R1 = " << std::string(64, '5') << "\n";
  chmod(key.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    const char* protocol;
    int slot;  // TCP, NetBIOS, named pipes, IPX; -1 for a module that cannot open
  } cases[] = {{{"/rR1", "/pQKNNAMP"}, "QKNNAMP ", 2},
               {{"/rR1"}, "QKNTCP  ", 0},
               {{"/rR1", "/pqknnetb"}, "QKNNETB ", -1},
               {{"/rR1", "/pQKNIPX"}, "QKNIPX  ", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    a_->region_state = kStateRunning;
    start(c.args);
    if (c.slot < 0) {
      EXPECT_NE(ended(), 0);
      EXPECT_NE(output().find("CS1116"), std::string::npos) << output();
      EXPECT_NE(output().find("transport not available"), std::string::npos) << output();
      EXPECT_NE(output().find("CS1105"), std::string::npos) << output();
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return output().find("CS1104") != std::string::npos; }, 10000))
        << output();
    EXPECT_NE(output().find("CS1116"), std::string::npos) << output();
    Pcb* pcb = a_->gateway_pcb[c.slot].get();
    ASSERT_NE(pcb, nullptr);
    EXPECT_EQ(pcb->pid.get(), static_cast<uint32_t>(pid_));
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(pcb) + 0x24, c.protocol, 8), 0);
    a_->region_state = kStateQuiescing2;
    EXPECT_EQ(ended(), 0) << output();
    EXPECT_NE(output().find("CS1108"), std::string::npos) << output();
    EXPECT_TRUE(a_->gateway_pcb[c.slot].get() == nullptr);
  }
}

}  // namespace
}  // namespace qrv::testing_region
