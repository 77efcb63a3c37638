// One unit of work over two running regions linked over QKN (tests/qkn/linked_regions.h),
// each with its daemon, gateway, real task processes and registry: RA's program writes its
// recoverable UNITL and RB's UNITR, then takes a syncpoint (tests/intercomm/mods/UNITPROG.cc).
// RB's gateway is killed while RB's mirror stands after its commit record: RA hears nothing and
// its unit waits in doubt until the link comes up again, when RA's gateway starts CVRS, which
// asks RB: both regions end committed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/intercomm/units_left.h"
#include "tests/qkn/linked_regions.h"
#include "tests/region/daemon_region.h"

namespace qrv::testing_region {
namespace {

using shiptest::units_left;

std::string file_of(const std::string& name, const std::string& zjdir) {
  return "[FILE " + name + " G]\nDSNAME = " + zjdir + "/" + name + ".dat\nORGANISATION = KSDS\nRECORDSIZE = 40\n"
         "MINSIZE = 40\nKEYLENGTH = 8\nKEYPOSITION = 1\n";
}

class UnitOverLink : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_.tasks = 2;
    pair_.programs = "shipmods";
    pair_.definitions["RA"] = "[TRANSACTION UNWR G]\nPROGRAM = UNITPROG\n[TRANSACTION UNRD G]\nPROGRAM = UNITPROG\n"
                              "[PROGRAM UNITPROG G]\n" + file_of("UNITL", pair_.inst_a.zjdir()) +
                              "[FILE UNITR G]\nREMOTESYSTEM = RB01\nKEYLENGTH = 8\nKEYPOSITION = 1\nRECORDSIZE = 40\n";
    pair_.definitions["RB"] = file_of("UNITR", pair_.inst_b.zjdir());
    for (const auto& [inst, name] : {std::pair{&pair_.inst_a, "UNITL"}, std::pair{&pair_.inst_b, "UNITR"}}) {
      RunResult made = run_program("rfhcreate", {inst->zjdir() + "/" + name + ".dat", "-oKEYED", "-x40", "-k0,8"});
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
  }
  void TearDown() override {
    ::unsetenv("ZJRFH_STOP_AT");
    pair_.stop();
  }
  std::string log(const Region& r) { return file_text(r.inst->zjdir() + "/program.log"); }
  // Starts `tran` in RA and waits for its "end" line (or, with `ends` false, for nothing).
  void run_in_a(const char* tran, bool ends = true) {
    pair_.ra.use();
    ASSERT_NO_FATAL_FAILURE(start_transaction(static_cast<uint32_t>(std::stoul(pair_.ra.key())), tran));
    if (ends) {
      ASSERT_TRUE(eventually([&] { return log(pair_.ra).find(std::string(tran) + " end\n") != std::string::npos; },
                             std::chrono::seconds(30)))
          << log(pair_.ra) << pair_.logs();
    }
  }
  // A task process of RB stopped by the test point, or 0.
  pid_t stopped_in_b() { return first_stopped(pair_.rb.running("qrvevosk")); }

  LinkedPair pair_;
};

TEST_F(UnitOverLink, AGatewayLostDuringTheSyncEndsTheSameInBothOnceTheLinkIsBack) {
  // RB's mirror stops once its commit record is written (no other process of either region
  // writes one).
  ::setenv("ZJRFH_STOP_AT", "after-decision-record", 1);
  ASSERT_EQ(pair_.start(), "");
  ::unsetenv("ZJRFH_STOP_AT");
  ASSERT_TRUE(pair_.link_up()) << pair_.logs();
  run_in_a("UNWR", false);
  pid_t mirror = 0;
  ASSERT_TRUE(eventually([&] { return (mirror = stopped_in_b()) != 0; }, std::chrono::seconds(30)))
      << log(pair_.ra) << pair_.logs();
  for (pid_t gateway : pair_.rb.running("qrvtqkn")) ::kill(gateway, SIGKILL);
  ::kill(mirror, SIGCONT);
  // RA heard no answer: the syncpoint fails, the unit waits in doubt.
  EXPECT_TRUE(eventually([&] { return units_left(pair_.inst_a.zjdir()) == "1/1/0"; }, std::chrono::seconds(30)))
      << units_left(pair_.inst_a.zjdir()) << log(pair_.ra) << pair_.logs();
  // RB's gateway started again: the link comes up, RA's CVRS asks RB and commits.
  pair_.rb.use();
  pair_.peers.push_back(spawn(pair_.inst_b.zjdir() + "/bin/qrvtqkn", {"/rRB"}, pair_.inst_b.zjdir() + "/gateway.out"));
  EXPECT_TRUE(eventually([&] { return units_left(pair_.inst_a.zjdir()) == "0/0/0"; }, std::chrono::seconds(25)))
      << units_left(pair_.inst_a.zjdir()) << pair_.logs();
  EXPECT_TRUE(eventually([&] { return units_left(pair_.inst_b.zjdir()) == "0/0/0"; }))
      << units_left(pair_.inst_b.zjdir());
  run_in_a("UNRD");
  EXPECT_NE(log(pair_.ra).find("UNRD read-local resp 0\n"), std::string::npos) << log(pair_.ra);
  EXPECT_NE(log(pair_.ra).find("UNRD read-remote resp 0\n"), std::string::npos) << log(pair_.ra) << pair_.logs();
  for (const Region* r : {&pair_.ra, &pair_.rb}) EXPECT_EQ(count_of(r->console() + r->log(), "CS3010"), 0u);
}

}  // namespace
}  // namespace qrv::testing_region
