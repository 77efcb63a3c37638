// The console daemon end to end: a real qrvmd copied into a test tree of its own, the fake
// child program under the child names in the tree's bin/, requests through qrv0crtp (called
// by name) and raw requests through QKNNAMP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/qkn/qkn.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "region/qrvmd/daemon_request.h"

extern char** environ;

namespace qrv::md {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kChildren[] = {"qrvgglbl", "qrvevosk", "qrvt3prt", "qrvtqkn", "qrvgdied", "qrvgrtrm"};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

struct Record {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::string sign_on;  // "unset" when not in the environment
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/daemon_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    zj_ = tmpl;
    fake_ = zj_ + "/fake";
    fs::create_directories(zj_ + "/bin");
    fs::create_directories(zj_ + "/files/sys");
    fs::create_directories(zj_ + "/lib");
    fs::create_directories(fake_);
    const std::string build = QRV_BUILD_DIR;
    fs::copy_file(build + "/bin/qrvmd", zj_ + "/bin/qrvmd");
    for (const char* c : kChildren) fs::copy_file(build + "/test/daemon_fake_child", zj_ + "/bin/" + c);
    setenv("ZJDIR", zj_.c_str(), 1);
    setenv("ZJLIBP", (build + "/lib").c_str(), 1);
    setenv("FAKE_DIR", fake_.c_str(), 1);
    unsetenv("ZJMODP");
    unsetenv("ZJMSGF");
    unsetenv("ZJSIGNON");
    setenv("ZJREGN", "R1", 1);
  }

  void TearDown() override {
    for (pid_t d : daemons_)
      if (alive(d)) kill(d, SIGKILL);
    for (pid_t d : daemons_) waitpid(d, nullptr, 0);
    for (const Record& r : records()) {
      std::error_code ec;  // a process that ends meanwhile has no link any more
      const std::string exe = fs::read_symlink("/proc/" + std::to_string(r.pid) + "/exe", ec).string();
      if (alive(r.pid) && !ec && exe.rfind(zj_, 0) == 0) kill(r.pid, SIGKILL);
    }
    fs::remove_all(zj_);
  }

  // Starts a qrvmd of the tree; its console output goes to qrvmd.<n>.out.
  pid_t start_daemon() {
    std::string out = zj_ + "/qrvmd." + std::to_string(daemons_.size()) + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string path = zj_ + "/bin/qrvmd";
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    daemons_.push_back(pid);
    return pid;
  }
  std::string daemon_output(size_t n) { return read_file(zj_ + "/qrvmd." + std::to_string(n) + ".out"); }

  std::map<std::string, std::string> config() {
    std::map<std::string, std::string> m;
    for (const std::string& l : lines_of(read_file(zj_ + "/files/sys/global.cfg"))) {
      size_t eq = l.find(" = ");
      if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 3);
    }
    return m;
  }
  std::string service() {
    char name[32];
    std::snprintf(name, sizeof name, "%08lu.zjcd", std::strtoul(config()["MSGQKEY"].c_str(), nullptr, 10));
    return name;
  }
  // Starts a daemon and waits until it serves.
  pid_t up() {
    pid_t pid = start_daemon();
    bool ready = eventually([&] {
      return config()["DAEMONPID"] == std::to_string(pid) && fs::exists(zj_ + "/run/" + service());
    });
    EXPECT_TRUE(ready) << daemon_output(daemons_.size() - 1);
    return pid;
  }
  // Waits for the daemon to end; its exit code, or -1.
  int wait_end(pid_t pid) {
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // What every stop leaves: key 0, no socket, no child alive.
  void expect_clean_stop(pid_t pid) {
    EXPECT_EQ(wait_end(pid), 0);
    EXPECT_EQ(config()["MSGQKEY"], "0");
    EXPECT_TRUE(fs::is_empty(zj_ + "/run"));
    for (const Record& r : records())
      EXPECT_TRUE(eventually([&] { return !alive(r.pid); }, 5s))
          << r.pid << " " << read_file("/proc/" + std::to_string(r.pid) + "/stat");
  }

  void region(const char* name) {
    void* address = nullptr;
    ASSERT_TRUE(loader().bind(cfg::kQrv0Cfgp, &address).ok());
    cfg::CfgRecord* r = reinterpret_cast<cfg::CfgRecordFn>(address)();
    std::memset(r->region_name, ' ', 8);
    std::memcpy(r->region_name, name, std::strlen(name));
  }
  int32_t client(uint32_t function, uint32_t count = 0, const char* text = nullptr, size_t n = 0) {
    uint32_t f, c;
    store_be32(&f, function);
    store_be32(&c, count);
    uint8_t buffer[64] = {};
    if (text != nullptr) std::memcpy(buffer, text, n ? n : std::strlen(text));
    int32_t rc = 99;
    EXPECT_TRUE(call_by_name("QRV0CRTP", &rc, f, &c, buffer).ok());
    return rc;
  }
  // One raw conversation: sends `bytes`, answers intermediate replies with their header,
  // returns every reply received.
  std::vector<std::string> raw(const std::string& bytes) {
    qkn::QknBlock b{};
    int32_t rc = -1;
    EXPECT_TRUE(call_by_name("QKNNAMP", &rc, &b).ok());
    qkn::QknApi api = qkn::api_of(b);
    uint32_t conn = 0;
    std::vector<std::string> replies;
    if (api.connect(service().c_str(), "", &conn, nullptr, 0) != 0) return replies;
    EXPECT_EQ(api.send(conn, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0), 0);
    for (;;) {
      char buf[4096];
      uint32_t len = 0;
      if (api.receive(conn, buf, sizeof buf, &len, nullptr, 0) != 0) break;
      replies.emplace_back(buf, len);
      if (len < 2 || load_le16(buf) != kReplyIntermediate) break;
      api.send(conn, buf, 16, nullptr, 0);
    }
    api.end(conn);
    return replies;
  }
  std::string request(uint16_t code, const std::string& data, uint16_t length, const char* region8) {
    DaemonRequest r;
    std::memset(r.bytes, ' ', sizeof r.bytes);
    r.set_code(code);
    r.set_data_length(length);
    r.set_pid(static_cast<uint32_t>(getpid()));
    std::memcpy(r.region(), region8, 8);
    std::memcpy(r.data(), data.data(), std::min(data.size(), kDataSize));
    return std::string(reinterpret_cast<char*>(r.bytes), sizeof r.bytes);
  }

  std::vector<std::string> log() { return lines_of(read_file(zj_ + "/console.log")); }
  // The texts (column 37 on) of the console log.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const std::string& l : log()) out.push_back(l.size() > 36 ? l.substr(36) : "");
    return out;
  }
  bool logged(const std::string& prefix, int times = 1) {
    return eventually([&] {
      int n = 0;
      for (const std::string& t : texts())
        if (t.rfind(prefix, 0) == 0) ++n;
      return n >= times;
    });
  }
  int count_logged(const std::string& prefix) {
    int n = 0;
    for (const std::string& t : texts())
      if (t.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  std::vector<Record> records(const std::string& program = "") {
    std::vector<Record> out;
    for (auto& e : fs::directory_iterator(fake_)) {
      std::string f = e.path().filename().string();
      if (f.size() < 4 || f.substr(f.size() - 4) != ".rec") continue;
      if (!program.empty() && f.rfind(program + ".", 0) != 0) continue;
      Record r;
      r.pid = static_cast<pid_t>(std::atol(f.substr(f.find('.') + 1).c_str()));
      for (const std::string& l : lines_of(read_file(e.path().string()))) {
        if (l.rfind("ZJSIGNON", 0) == 0)
          r.sign_on = l == "ZJSIGNON unset" ? "unset" : l.substr(9);
        else if (l.rfind("cwd=", 0) != 0)
          r.args.push_back(l);
      }
      out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.pid < b.pid; });
    return out;
  }
  // Every `program` the daemon has started so far: those that left their record and those
  // still its children (a child that has not written its record yet, or not been reaped). A
  // log request answered first: the daemon has finished what it did before it.
  std::set<pid_t> started(const std::string& program, pid_t daemon) {
    raw(request(kReqLog, "settled", 7, "R1      "));
    std::set<pid_t> out;
    for (const Record& r : records(program)) out.insert(r.pid);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/task", ec)) {
      std::istringstream children(read_file(task.path().string() + "/children"));
      for (pid_t c; children >> c;) {
        std::string comm = read_file("/proc/" + std::to_string(c) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == program) out.insert(c);
      }
    }
    return out;
  }
  void mode(const char* program, const char* m) { std::ofstream(fake_ + "/" + program + ".mode") << m; }

  std::string zj_, fake_;
  std::vector<pid_t> daemons_;
};

TEST_F(DaemonTest, StartUpSecondDaemonAndRestart) {
  pid_t pid = up();
  auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_TRUE(logged("ZJCD0100I"));
  std::vector<std::string> l = log();
  EXPECT_EQ(l[0].substr(15, 21), std::string(21, ' '));  // no pid, no region
  EXPECT_EQ(l[0].substr(36, 9), "ZJCD0100I");
  // Key 0 became HHMM of the start, published with the pid.
  tm t;
  localtime_r(&when, &t);
  long key = std::atol(config()["MSGQKEY"].c_str());
  long now = t.tm_hour * 100 + t.tm_min;
  EXPECT_TRUE(key == now || key == now - 1 || (now % 100 == 0)) << key << " " << now;
  EXPECT_EQ(config()["DAEMONPID"], std::to_string(pid));

  // A second daemon is kept out and touches nothing.
  std::string log_before = read_file(zj_ + "/console.log");
  std::string cfg_before = read_file(zj_ + "/files/sys/global.cfg");
  pid_t second = start_daemon();
  EXPECT_NE(wait_end(second), 0);
  std::string out = daemon_output(1);
  EXPECT_NE(out.find("ZJCD0013E"), std::string::npos) << out;
  EXPECT_NE(out.find("ZJCD0102E"), std::string::npos) << out;
  EXPECT_EQ(read_file(zj_ + "/console.log"), log_before);
  EXPECT_EQ(read_file(zj_ + "/files/sys/global.cfg"), cfg_before);
  EXPECT_EQ(client(11), 0);  // the first still answers

  EXPECT_EQ(client(7), 0);  // no region: the normal shutdown stops it
  expect_clean_stop(pid);
  EXPECT_TRUE(logged("ZJCD0110I"));
  EXPECT_TRUE(logged("ZJCD0101I"));
  EXPECT_EQ(client(11), -2);  // nobody there

  std::string first_log = read_file(zj_ + "/console.log");
  pid_t again = up();
  EXPECT_EQ(read_file(zj_ + "/console.bak"), first_log);
  ASSERT_TRUE(logged("ZJCD0100I"));
  EXPECT_EQ(texts().size(), 1u);
  EXPECT_EQ(client(9), 0);
  expect_clean_stop(again);
}

TEST_F(DaemonTest, RegionTasksDeathsAndQuiesce) {
  pid_t pid = up();
  region("R1");
  EXPECT_EQ(client(0, 0, "-x tail"), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(client(0, 0, "-x"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ZJCD0123W Region R1 is already active\n");
  EXPECT_TRUE(logged("ZJCD0120I Region R1 started"));
  EXPECT_TRUE(logged("ZJCD0123W Region R1"));
  ASSERT_TRUE(eventually([&] { return records("qrvgglbl").size() == 1; }));
  std::vector<Record> glbl = records("qrvgglbl");
  EXPECT_EQ(glbl[0].args, (std::vector<std::string>{"/rR1", "-x"}));

  EXPECT_EQ(client(4, 3, "-rR1"), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvevosk").size() == 3; }));
  std::vector<Record> tasks = records("qrvevosk");
  for (const Record& r : tasks) EXPECT_EQ(r.args, (std::vector<std::string>{"/rR1", "-rR1"}));
  for (int n = 1; n <= 3; ++n) {
    char task[8];
    std::snprintf(task, sizeof task, "%04d", n);
    bool found = false;
    for (const std::string& t : texts())
      if (t.rfind("ZJCD0127I Region R1 task process ", 0) == 0 && t.find(std::string("task ") + task) != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << task;
  }

  // A task that ends with 0: CD0131 "0000" and the relay with its pid and "S".
  pid_t first = tasks[0].pid;
  kill(first, SIGUSR1);
  EXPECT_TRUE(logged("ZJCD0131I Region R1 task process ended 0000"));
  ASSERT_TRUE(eventually([&] { return records("qrvgdied").size() == 1; }));
  char word[16];
  std::snprintf(word, sizeof word, "%010dS", first);
  EXPECT_EQ(records("qrvgdied")[0].args, (std::vector<std::string>{"/rR1", word}));

  // A killed task: CD0154 "0137"; with the region going down there is no relay.
  EXPECT_EQ(client(13), 0);
  kill(tasks[1].pid, SIGKILL);
  EXPECT_TRUE(logged("ZJCD0154E Region R1 task process failed 0137"));
  EXPECT_EQ(started("qrvgdied", pid).size(), 1u);

  // Function 1 asks for one replacement task process.
  EXPECT_EQ(client(1), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvevosk").size() == 4; }));
  for (const Record& r : records("qrvevosk")) EXPECT_EQ(r.args, (std::vector<std::string>{"/rR1", "-rR1"}));
  EXPECT_TRUE(logged("ZJCD0127I Region R1 task process"));

  // The printer process gets the first word, the gateway the whole argument text.
  EXPECT_EQ(client(5, 0, "-p one two"), 0);
  EXPECT_EQ(client(6, 0, "/PQKNTCP /Mhost1"), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvt3prt").size() == 1 && records("qrvtqkn").size() == 1; }));
  EXPECT_EQ(records("qrvt3prt")[0].args, (std::vector<std::string>{"/rR1", "-p"}));
  EXPECT_EQ(records("qrvtqkn")[0].args, (std::vector<std::string>{"/rR1", "/PQKNTCP", "/Mhost1"}));
  EXPECT_TRUE(logged("ZJCD0128I Region R1 printer process"));
  EXPECT_TRUE(logged("ZJCD0129I Region R1 gateway"));

  // Quiesce: accepted with one region active; further starts are refused.
  EXPECT_EQ(client(8), 0);
  EXPECT_TRUE(logged("ZJCD0111I Console daemon quiesce, active regions 0001"));
  EXPECT_EQ(client(4, 1, "-rR1"), -1);
  EXPECT_TRUE(logged("ZJCD0122W Region R1"));
  // The region-global process ends: the daemon stops, the last task is ended.
  kill(glbl[0].pid, SIGUSR1);
  EXPECT_TRUE(logged("ZJCD0130I Region R1"));
  EXPECT_TRUE(logged("ZJCD0110I"));
  expect_clean_stop(pid);
}

TEST_F(DaemonTest, RequestBounds) {
  up();
  const char r1[] = "R1      ";
  // A log request: one line, control bytes shown as "?", the sender's columns filled.
  std::string text = "hello\r\nworld";
  raw(request(kReqLog, text, static_cast<uint16_t>(text.size()), r1));
  ASSERT_TRUE(logged("hello??world"));
  std::string line;
  for (const std::string& l : log())
    if (l.find("hello??world") != std::string::npos) line = l;
  char pidcol[16];
  std::snprintf(pidcol, sizeof pidcol, "%10d", getpid());
  EXPECT_EQ(line.substr(16, 20), std::string(pidcol) + " R1       ");
  EXPECT_EQ(line.substr(36), "hello??world");

  // A client's code 12 with data length 65535: CD0103, a reply of at most 272 bytes.
  std::vector<std::string> replies = raw(request(kReplyIntermediate, std::string(256, 'z'), 65535, r1));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_LE(replies[0].size(), kRequestSize);
  EXPECT_EQ(load_le16(replies[0].data()), kReplyFinal);
  EXPECT_TRUE(logged("ZJCD0103W Unknown request code 0012"));

  // A short request is padded; an unknown code is logged and answered.
  replies = raw(std::string("\x4d\x00", 2));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), kHeaderSize);
  EXPECT_TRUE(logged("ZJCD0103W Unknown request code 0077"));
  // A region name that is no name never reaches a command line.
  replies = raw(request(kReqRegionGlobal, std::string(32, ' ') + "-x", 40, "A/B     "));
  ASSERT_FALSE(replies.empty());
  EXPECT_TRUE(records("qrvgglbl").empty());

  // A client that vanishes, and one whose message does not fit the receive buffer: their
  // connections are dropped and the daemon goes on.
  {
    qkn::QknBlock b{};
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name("QKNNAMP", &rc, &b).ok());
    qkn::QknApi api = qkn::api_of(b);
    uint32_t conn = 0;
    ASSERT_EQ(api.connect(service().c_str(), "", &conn, nullptr, 0), 0);
    api.end(conn);
    ASSERT_EQ(api.connect(service().c_str(), "", &conn, nullptr, 0), 0);
    std::string huge(5000, 'h');
    api.send(conn, huge.data(), static_cast<uint32_t>(huge.size()), nullptr, 0);
    char buf[16];
    uint32_t len = 0;
    EXPECT_EQ(api.receive(conn, buf, sizeof buf, &len, nullptr, 0), qkn::kLost);
    api.end(conn);
  }
  region("R1");
  EXPECT_EQ(client(11), 0);

  // "/i" in lower case is a normal shutdown.
  pid_t pid = daemons_.back();
  raw(request(kReqShutdown, std::string(32, ' ') + "/i  ", 36, r1));
  EXPECT_TRUE(logged("ZJCD0110I"));
  EXPECT_EQ(count_logged("ZJCD0112I"), 0);
  expect_clean_stop(pid);
}

TEST_F(DaemonTest, AClientsChildEndedRequestIsRefused) {
  up();
  region("R1");
  ASSERT_EQ(client(0, 0, "-x"), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvgglbl").size() == 1; }));
  ASSERT_EQ(client(4, 1, "-rR1"), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvevosk").size() == 1; }));
  const pid_t task = records("qrvevosk")[0].pid;
  // A forged code 9 with the pid of the live task: refused as an unknown code and answered.
  std::string data(6, '\0');
  store_le32(data.data(), static_cast<uint32_t>(task));
  std::vector<std::string> replies = raw(request(kReqChildEnded, data, 6, "R1      "));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(logged("ZJCD0103W Unknown request code 0009"));
  EXPECT_TRUE(alive(task));
  // The task's real end is still reported and relayed, and nothing was before it.
  EXPECT_EQ(count_logged("ZJCD0131I"), 0);
  EXPECT_TRUE(records("qrvgdied").empty());
  kill(task, SIGUSR1);
  EXPECT_TRUE(logged("ZJCD0131I Region R1 task process ended 0000"));
  ASSERT_TRUE(eventually([&] { return records("qrvgdied").size() == 1; }));
  char word[16];
  std::snprintf(word, sizeof word, "%010dS", task);
  EXPECT_EQ(records("qrvgdied")[0].args, (std::vector<std::string>{"/rR1", word}));
}

// Order of events, no clock: a client holds its conversation after an intermediate reply,
// another is served meanwhile, and the first then gets the rest of its conversation.
TEST_F(DaemonTest, AClientThatHoldsItsConversationDoesNotStopTheOthers) {
  up();
  qkn::QknBlock b{};
  int32_t rc = -1;
  ASSERT_TRUE(call_by_name("QKNNAMP", &rc, &b).ok());
  qkn::QknApi api = qkn::api_of(b);
  // A task start for a region that is not active: an intermediate reply (CD0124), then the
  // final one after the client's answer.
  uint32_t holder = 0;
  ASSERT_EQ(api.connect(service().c_str(), "", &holder, nullptr, 0), 0);
  std::string start = request(kReqTask, std::string(32, ' ') + "-rR9", 36, "R9      ");
  ASSERT_EQ(api.send(holder, start.data(), static_cast<uint32_t>(start.size()), nullptr, 0), 0);
  char buf[4096];
  uint32_t len = 0;
  ASSERT_EQ(api.receive(holder, buf, sizeof buf, &len, nullptr, 0), 0);
  ASSERT_EQ(load_le16(buf), kReplyIntermediate);
  EXPECT_NE(std::string(buf + kHeaderSize, len - kHeaderSize).find("ZJCD0124"), std::string::npos);
  // The holder says nothing; two other clients are served in full.
  for (const char* text : {"first while held", "second while held"}) {
    std::vector<std::string> replies = raw(request(kReqLog, text, static_cast<uint16_t>(std::strlen(text)), "R1      "));
    ASSERT_EQ(replies.size(), 1u) << text;
    EXPECT_EQ(load_le16(replies[0].data()), kReqLog);
    EXPECT_TRUE(logged(text));
  }
  // Its answer brings the final reply, and the conversation ends.
  ASSERT_EQ(api.send(holder, buf, kHeaderSize, nullptr, 0), 0);
  ASSERT_EQ(api.receive(holder, buf, sizeof buf, &len, nullptr, 0), 0);
  EXPECT_EQ(load_le16(buf), kReplyFinal);
  EXPECT_EQ(api.receive(holder, buf, sizeof buf, &len, nullptr, 0), qkn::kLost);
  api.end(holder);
}

TEST_F(DaemonTest, NormalRefusedThenImmediateWithSignOn) {
  pid_t pid = up();
  region("R1");
  ASSERT_EQ(client(0), 0);
  EXPECT_EQ(client(7), -1);
  EXPECT_TRUE(logged("ZJCD0114W Shutdown refused, active regions 0001"));
  EXPECT_EQ(client(11), 0);  // still there
  ASSERT_TRUE(eventually([&] { return fs::exists(fake_ + "/qrvgglbl.R1.pid"); }));
  // A program that cannot be started, a task for a region that is not there.
  fs::remove(zj_ + "/bin/qrvt3prt");
  EXPECT_EQ(client(5), -1);
  EXPECT_TRUE(logged("ZJCD0126E Process start failed, result 0002"));
  region("R7");
  EXPECT_EQ(client(4, 1, "-rR7"), -1);
  EXPECT_TRUE(logged("ZJCD0124W Region R7 is not active"));
  region("R1");

  EXPECT_EQ(client(9, 0, "OPERATOR"), 0);
  EXPECT_TRUE(logged("ZJCD0112I Console daemon immediate shutdown, active regions 0001"));
  ASSERT_TRUE(eventually([&] { return records("qrvgrtrm").size() == 1; }));
  Record rt = records("qrvgrtrm")[0];
  EXPECT_EQ(rt.args, (std::vector<std::string>{"/S", "/RR1"}));
  EXPECT_EQ(rt.sign_on, "OPERATOR");
  EXPECT_EQ(records("qrvgglbl")[0].sign_on, "unset");
  // The fake region shutdown ended the region-global process: count 0, the daemon stops.
  EXPECT_TRUE(logged("ZJCD0151E Region R1 region-global process failed 0143"));
  expect_clean_stop(pid);
}

TEST_F(DaemonTest, RegionUpOfAnUnknownRegion) {
  pid_t pid = up();
  region("R8");
  EXPECT_EQ(client(2), 0);  // entry created
  EXPECT_EQ(client(2), 0);  // and removed
  region("R9");
  EXPECT_EQ(client(2), 0);  // created and kept
  region("R1");
  EXPECT_EQ(client(9), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvgrtrm").size() == 1; }));
  EXPECT_EQ(started("qrvgrtrm", pid).size(), 1u);
  std::vector<Record> rt = records("qrvgrtrm");
  ASSERT_EQ(rt.size(), 1u);
  EXPECT_EQ(rt[0].args, (std::vector<std::string>{"/S", "/RR9"}));
  EXPECT_EQ(rt[0].sign_on, "unset");
  expect_clean_stop(pid);
}

TEST_F(DaemonTest, ChildThatIgnoresTerminationIsKilledAtTheEnd) {
  pid_t pid = up();
  region("R1");
  mode("qrvevosk", "ignore");
  ASSERT_EQ(client(0), 0);
  ASSERT_EQ(client(4, 1, "-rR1"), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvevosk").size() == 1; }));
  EXPECT_EQ(client(9), 0);  // the fake shutdown ends the region; the task stays
  expect_clean_stop(pid);
  EXPECT_FALSE(alive(records("qrvevosk")[0].pid));
}

TEST_F(DaemonTest, BadConfigurationLineStopsStartUp) {
  std::string text;
  for (int i = 1; i < 12; ++i) text += "# line\n";
  text += "MSGQKEY = twelve\n";
  std::ofstream(zj_ + "/files/sys/global.cfg") << text;
  pid_t pid = start_daemon();
  EXPECT_EQ(wait_end(pid), 1);
  std::string out = daemon_output(0);
  size_t a = out.find("ZJSI1840E");
  size_t b = out.find("ZJSI1843E Bad line 0012");
  size_t c = out.find("ZJCD0102E");
  EXPECT_NE(a, std::string::npos) << out;
  EXPECT_NE(b, std::string::npos) << out;
  EXPECT_NE(c, std::string::npos) << out;
  EXPECT_TRUE(a < b && b < c) << out;
  EXPECT_FALSE(fs::exists(zj_ + "/console.log"));
  EXPECT_EQ(read_file(zj_ + "/files/sys/global.cfg"), text);
}

TEST_F(DaemonTest, ConsoleEchoFollowsTheRedirectionFlag) {
  pid_t pid = up();
  EXPECT_EQ(client(7), 0);
  expect_clean_stop(pid);
  bool echoed = false;
  for (const std::string& l : lines_of(daemon_output(0)))
    if (l.size() == 79 && l.substr(20, 9) == "ZJCD0110I") echoed = true;
  EXPECT_TRUE(echoed) << daemon_output(0);

  std::string cfg = read_file(zj_ + "/files/sys/global.cfg");
  cfg.replace(cfg.find("CONSOLEREDIR = 0"), 16, "CONSOLEREDIR = 1");
  std::ofstream(zj_ + "/files/sys/global.cfg") << cfg;
  pid = up();
  EXPECT_EQ(client(7), 0);
  expect_clean_stop(pid);
  std::string out = daemon_output(1);
  EXPECT_NE(out.find("ZJCD0100I Console daemon started\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ZJCD0110I"), std::string::npos) << out;
  EXPECT_TRUE(logged("ZJCD0110I"));
}

TEST_F(DaemonTest, KilledDaemonLeavesTheLockFree) {
  pid_t pid = up();
  region("R1");
  ASSERT_EQ(client(0), 0);
  ASSERT_TRUE(eventually([&] { return records("qrvgglbl").size() == 1; }));
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_end(pid), 128 + SIGKILL);
  EXPECT_TRUE(alive(records("qrvgglbl")[0].pid));
  // The key is left set: the next daemon reuses the name over the stale socket.
  std::string key = config()["MSGQKEY"];
  pid_t next = up();
  EXPECT_EQ(config()["MSGQKEY"], key);
  EXPECT_EQ(client(11), 0);
  EXPECT_EQ(client(7), 0);
  kill(records("qrvgglbl")[0].pid, SIGKILL);  // the first daemon's orphan
  expect_clean_stop(next);
}

}  // namespace
}  // namespace qrv::md
