// The DEMO sample as scripts/run sets it up (its terminal program cannot start without a
// terminal, the region runs on), with two gateways started by hand, over named pipes and over
// TCP. qkn_client is a 3270 terminal on the screen engine that reaches DEMO through either:
// the form, an update that reaches DEMOFILE, CLEAR leaving, and a client killed while its task
// waits for its input, whose task process is free again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/regionbuild/test_support.h"
#include "tests/qkn/two_regions.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;

class DemoClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qkndemo.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string src = QRV_SOURCE_DIR;
    RunResult r = run_shell("QRV_BUILD_DIR='" + std::string(QRV_BUILD_DIR) + "' '" + src + "/scripts/run' '" + dir_ +
                                "' </dev/null",
                            120000);
    ASSERT_NE(r.output.find("standard input and output must be a terminal"), std::string::npos) << r.output;
    ::setenv("ZJDIR", dir_.c_str(), 1);
    ::unsetenv("ZJLIBP");
    ::unsetenv("ZJREGN");
    std::ofstream(dir_ + "/files/sys/qkntcp.cfg") << "ZJ-DEMO = 127.0.0.1:" << free_loopback_port() << "\n";
    const std::string key = dir_ + "/files/sys/qkntcp.key";
    std::ofstream(key) << "ZJ-DEMO = " << std::string(64, 'd') << "\n";
    ::chmod(key.c_str(), 0600);
    for (const char* p : {"/pQKNNAMP", "/pQKNTCP"}) {
      const std::string out = dir_ + "/gateway" + std::to_string(gateways_.size()) + ".out";
      gateways_.push_back(spawn("qrvtqkn", {"/rDEMO", p}, out));
      ASSERT_TRUE(wait_until([&] { return read_file(out).find("CS1104") != std::string::npos; }, 20000))
          << read_file(out);
    }
  }
  void TearDown() override {
    for (pid_t p : clients_) ::kill(p, SIGKILL);
    for (pid_t p : gateways_) ::kill(p, SIGKILL);
    for (pid_t p : clients_) wait_child(p, 5000);
    for (pid_t p : gateways_) wait_child(p, 5000);
    if (dir_.empty()) return;
    const std::string src = QRV_SOURCE_DIR;
    run_shell("'" + src + "/scripts/stop' '" + dir_ + "'", 60000);
    run_shell("dir='" + dir_ + "'; . '" + src + "/scripts/installation.sh'; " +
              "for p in $(installation_processes); do kill -9 $p; done; shm=$(shm_object); " +
              "[ -z \"$shm\" ] || rm -f \"$shm\"");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t client(const std::string& module, const std::vector<std::string>& texts, const std::string& out) {
    std::vector<std::string> args = {module, "ZJ-DEMO", "screen"};
    args.insert(args.end(), texts.begin(), texts.end());
    pid_t p = spawn("qkn_client", args, out);
    clients_.push_back(p);
    return p;
  }
  int ended(pid_t p) {
    int rc = wait_child(p, 60000);
    std::erase(clients_, p);
    return rc;
  }
  std::string diagnosis() {
    return "--- gateways\n" + read_file(dir_ + "/gateway0.out") + read_file(dir_ + "/gateway1.out") +
           "--- qrvmsg.log\n" + read_file(dir_ + "/qrvmsg.log") + "--- console.log\n" + read_file(dir_ + "/console.log");
  }

  std::string dir_;
  std::vector<pid_t> gateways_, clients_;
};

// Whether `first` shows, and `then` after it.
bool shows_in_turn(const std::string& output, const std::string& first, const std::string& then) {
  size_t p = output.find(first);
  return p != std::string::npos && output.find(then, p + first.size()) != std::string::npos;
}

// Over each module: the form, an update counted in DEMOFILE (the next show reads it back), the
// made ids of two clients differ, and CLEAR ends the transaction without output.
TEST_F(DemoClient, DemoThroughEitherGateway) {
  std::string ids;
  int visits = 0;
  for (const char* module : {"QKNNAMP", "QKNTCP"}) {
    SCOPED_TRACE(module);
    const std::string out = dir_ + "/" + module + ".out";
    pid_t p = client(module, {"DEMO", "000100", "000100", "@CLEAR"}, out);
    ASSERT_EQ(ended(p), 0) << read_file(out) << diagnosis();
    const std::string o = read_file(out);
    EXPECT_NE(o.find("DEMO - CUSTOMER VISITS"), std::string::npos) << o;
    EXPECT_NE(o.find("last=0"), std::string::npos) << o;  // the form is a read: the task waits
    char first[32], second[32];
    std::snprintf(first, sizeof first, "Visits:  %05d", visits + 1);
    std::snprintf(second, sizeof second, "Visits:  %05d", visits + 2);
    visits += 2;
    EXPECT_TRUE(shows_in_turn(o, first, "CUSTOMER 000100 UPDATED")) << o;
    EXPECT_TRUE(shows_in_turn(o, first, second)) << o;
    // CLEAR: the transaction ends without output, then the close is answered.
    EXPECT_NE(o.find("< FE FF F0\n< FE FF F1"), std::string::npos) << o;
    size_t id = o.find("id=");
    ASSERT_NE(id, std::string::npos);
    EXPECT_EQ(ids.find(o.substr(id + 3, 4)), std::string::npos) << ids;
    ids += o.substr(id + 3, 4) + " ";
  }
}

// A client killed while its DEMO task waits for its input: the task gets the end of input and
// its task process is free again, so the three task processes of the region each take a new
// client's DEMO at once.
TEST_F(DemoClient, KilledClientFreesItsTask) {
  const std::string held = dir_ + "/held.out";
  pid_t victim = client("QKNNAMP", {"DEMO", "@HOLD"}, held);
  ASSERT_TRUE(wait_until([&] { return read_file(held).find("holding") != std::string::npos; }, 30000))
      << read_file(held) << diagnosis();
  ::kill(victim, SIGKILL);
  ended(victim);
  std::vector<std::string> outs;
  for (int i = 0; i < 3; ++i) {
    outs.push_back(dir_ + "/after" + std::to_string(i) + ".out");
    client("QKNNAMP", {"DEMO", "@HOLD"}, outs.back());
  }
  for (const std::string& out : outs) {
    EXPECT_TRUE(wait_until([&] { return read_file(out).find("holding") != std::string::npos; }, 30000))
        << read_file(out) << diagnosis();
  }
}

}  // namespace
}  // namespace qrv::testing_region
