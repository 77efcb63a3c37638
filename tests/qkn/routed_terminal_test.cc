// A transaction of one region entered on a terminal of another: two installations linked over
// QKNTCP (linked_regions.h), each running real task processes. RB runs the DEMO sample on its
// own customer file; RA defines DEMO as a transaction of system RB01 and holds no customer
// file. qrvterm on RA, in a real terminal (tmux on a socket of its own), shows RB's DEMO
// screens: the task in RA routes the terminal, the task in RB runs DEMOPGM with RA's terminal
// as its principal facility, and each screen and each input crosses the link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "outside/regionbuild/test_support.h"
#include "tests/qkn/linked_regions.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The DEMO's definitions in group G, without their group heading and SIT, the customer file
// at `data`.
std::string demo_definitions(const std::string& data) {
  std::istringstream in(file_text(std::string(QRV_SOURCE_DIR) + "/samples/demo/definitions.txt"));
  std::string text;
  bool group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[SIT ", 0) == 0) break;
    if (line.rfind("[", 0) == 0) group = line.rfind("[GROUP ", 0) == 0;
    if (!group) text += replaced(line, " DEMO]", " G]") + "\n";
  }
  return replaced(text, "DSNAME = demofile.dat", "DSNAME = " + data);
}

// qrvterm on region RA of installation DIR; what it ended with goes to DIR/term.out.
const char* kTermScript = R"SH(set -u
build="$1"; dir="$2"
export ZJDIR="$dir" ZJREGN=RA ZJLIBP="$build/lib"
unset ZJMODP ZJMSGF
rc=0
"$build/bin/qrvterm" /rRA /iDEMO || rc=$?
echo "QRVTERM ENDED $rc" > "$dir/term.out"
sleep 600
)SH";

// Over the QKN link (RA's DEMO of system RB01) or over APPC (system RBAP).
class RoutedTerminal : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (sh("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    pair_.tasks = 2;
    pair_.programs = "../mods";  // the samples' programs
    pair_.appc = true;
    pair_.appc_lines["RB"] = "TP.DEMO = RB\n";  // RB takes the routed attach of DEMO
    data_ = pair_.rb.inst->region_files() + "/demofile.dat";
    RunResult made = run_program("rfhcreate", {data_, "-oKEYED", "-x80", "-k0,6", "-rY"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    RunResult loaded = run_program("demoload", {data_, std::string(QRV_SOURCE_DIR) + "/samples/demo/customers.txt"});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
    pair_.definitions["RB"] = demo_definitions(data_);
    pair_.definitions["RA"] =
        std::string("[TRANSACTION DEMO G]\nREMOTESYSTEM = ") + GetParam() + "\nREMOTENAME = DEMO\nDEFAULTKEYS = 1\n";
    ASSERT_EQ(pair_.start(), "");
    ASSERT_TRUE(pair_.link_up()) << pair_.logs();
    ASSERT_TRUE(eventually([&] { return fs::exists(pair_.inst_b.zjdir() + "/run/appc.sock"); })) << pair_.logs();
    socket_ = "qrvroute" + std::to_string(::getpid());
    const std::string dir = pair_.ra.inst->zjdir();
    std::ofstream(dir + "/term.sh") << kTermScript;
    const std::string cmd = "SHELL=/bin/sh tmux -L " + socket_ + " -f /dev/null new-session -d -x 100 -y 30 " +
                            "-e TERM=tmux-256color -e LANG=C.UTF-8 \"exec bash " + dir + "/term.sh " +
                            QRV_BUILD_DIR + " " + dir + "\"";
    ASSERT_EQ(sh(cmd), 0);
  }
  void TearDown() override {
    if (!socket_.empty()) sh("tmux -L " + socket_ + " kill-server 2>/dev/null");
    pair_.stop();
  }

  std::string screen() { return run_shell("tmux -L " + socket_ + " capture-pane -p -t 0 2>/dev/null").output; }
  bool shows(const std::string& what, int limit_ms = 30000) {
    return wait_until([&] { return screen().find(what) != std::string::npos; }, limit_ms, 100);
  }
  void keys(const std::string& args) { sh("tmux -L " + socket_ + " send-keys -t 0 " + args); }
  std::string diagnosis() { return screen() + "\n--- term.out\n" + read_file(term_out()) + "\n" + pair_.logs(); }
  // How many of the region's sessions to its partner a task holds.
  int sessions_owned(const Region& r) {
    r.use();
    int n = 0;
    const std::string connection = std::string(GetParam());
    for (const auto& [name, owner] : values(run_program("qkn_peer", {r.key(), "sessions", connection}).output))
      n += name.rfind("owner_", 0) == 0 && owner != "0";
    return n;
  }
  std::string term_out() { return pair_.ra.inst->zjdir() + "/term.out"; }

  LinkedPair pair_;
  std::string data_, socket_;
};

// RB's form on RA's terminal; an update reaches RB's file (the next task shows it); CLEAR
// ends RB's task, DEMO typed on RA routes again; PF3 ends the transaction.
TEST_P(RoutedTerminal, TransactionOfTheOtherRegionOnThisTerminal) {
  ASSERT_TRUE(shows("DEMO - CUSTOMER VISITS", 60000)) << diagnosis();
  keys("000200 Tab ROUTED Enter");
  for (const char* shown : {"CUSTOMER 000200 UPDATED", "Name:    ROUTED", "Visits:  00001", "PF3 end"})
    EXPECT_TRUE(shows(shown)) << shown << "\n" << diagnosis();
  // CLEAR ends RB's task; DEMO typed on RA's terminal routes again, and shows what RB's file
  // holds now.
  keys("C-c");
  EXPECT_TRUE(wait_until([&] { return screen().find("Visits:") == std::string::npos; }, 30000, 100)) << diagnosis();
  keys("DEMO Enter");
  ASSERT_TRUE(shows("DEMO - CUSTOMER VISITS")) << diagnosis();
  keys("000200 Enter");
  EXPECT_TRUE(shows("Visits:  00002")) << diagnosis();
  EXPECT_TRUE(shows("Name:    ROUTED")) << diagnosis();

  // PF3: RB's DEMO disconnects its terminal, which is RB's stand-in for RA's: the routed
  // transaction ends (the routing task gives its session back), and RA's terminal, still
  // connected, runs RA's own transactions again.
  EXPECT_EQ(sessions_owned(pair_.ra), 1);  // the routing task's
  keys("F3");
  EXPECT_TRUE(eventually([&] { return sessions_owned(pair_.ra) == 0; })) << diagnosis();
  keys("C-c");
  EXPECT_TRUE(wait_until([&] { return screen().find("DEMO - CUSTOMER VISITS") == std::string::npos; }, 30000, 100))
      << diagnosis();
  keys("DEMX Enter");
  EXPECT_TRUE(shows("Transaction DEMX is not defined")) << diagnosis();
  EXPECT_EQ(read_file(term_out()), "") << diagnosis();  // qrvterm runs on
}

INSTANTIATE_TEST_SUITE_P(Links, RoutedTerminal, ::testing::Values("RB01", "RBAP"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param) == "RB01" ? "Qkn" : "Appc";
                         });

// A task process of RA (qkn_peer) attaches transaction ECHO of RB, over the QKN link (RB01)
// and over APPC (RBAP); ECHO's program receives and sends on its principal facility: the
// conversation (terminal state 4). Its receive gets the attach's first record, its send
// reaches RA as the answer, and the conversation ends with RB's task.
TEST(ConversationFacility, AttachedTransactionReceivesAndSends) {
  LinkedPair pair;
  pair.tasks = 1;
  pair.programs = "qknmods";
  pair.appc = true;
  pair.appc_lines["RB"] = "TP.ECHO = RB\n";
  pair.definitions["RB"] = "[TRANSACTION ECHO G]\nPROGRAM = CONVECHO\nDEFAULTKEYS = 1\n[PROGRAM CONVECHO G]\n";
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.link_up()) << pair.logs();
  ASSERT_TRUE(eventually([&] { return fs::exists(pair.inst_b.zjdir() + "/run/appc.sock"); })) << pair.logs();
  for (const char* sysid : {"RB01", "RBAP"}) {
    SCOPED_TRACE(sysid);
    pid_t ask = 0;
    const std::string text = std::string("FIRST RECORD FROM RA TO ") + sysid;
    const std::string out = pair.peer(pair.ra, {"ask", sysid, "ECHO", text}, &ask);
    EXPECT_EQ(pair.ended(ask), 0) << read_file(out) << pair.logs();
    auto v = values(read_file(out));
    EXPECT_NE(v["answer"].find("ECHO "), std::string::npos) << read_file(out) << pair.logs();
    EXPECT_NE(v["answer"].find(text), std::string::npos) << read_file(out);
    EXPECT_EQ(v["answer_response"], "0") << read_file(out);
    EXPECT_EQ(v["answer_state"], "0") << read_file(out);  // RB's task ended the conversation
  }
}

}  // namespace
}  // namespace qrv::testing_region
