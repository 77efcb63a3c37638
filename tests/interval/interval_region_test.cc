// Interval control and the message service on a real region: the daemon, region R1 started
// with qrvrem, its region-global process and two real task processes running ICPROG
// (tests/interval/mods/ICPROG.cc). Starts cross processes through the region's timed and
// general queues; abend messages go through the message file to CSMT and are read back by
// a task.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/region/daemon_region.h"

namespace qrv::testing_region {
namespace {

// Every transaction runs ICPROG.
std::string definitions() {
  std::string d = "[GROUP G1]\n[TRANSACTION CQIT G1]\nPROGRAM = QRVZCQIT\n[PROGRAM ICPROG G1]\n";
  for (const char* t : {"ISD1", "IRT1", "ISD2", "IRT2", "ISD3", "ISD4", "IRT3", "ICHK", "IABN",
                        "IPNG", "IWAT", "IRDM"})
    d += std::string("[TRANSACTION ") + t + " G1]\nPROGRAM = ICPROG\n";
  return d;
}

class RegionIntervals : public DaemonRegion {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_region(definitions(), "icmods", 2)); }

  // The deletes of ICHK for `id`: "data R element R" (44 each when no record was left).
  std::string records_of(const std::string& id, bool protect) {
    const size_t before = logged("ICHK " + id);
    tell("ichk", id + (protect ? " 1" : " 0"));
    start("ICHK");
    if (!wait_logged("ICHK " + id, before + 1)) return "ICHK did not run";
    std::string last;
    for (const std::string& l : log())
      if (l.rfind("ICHK " + id + " ", 0) == 0) last = l.substr(14);
    return last;
  }
  // Reads CSMT with IRDM until a line holding `text` came (at most 20 rounds); the lines read.
  std::vector<std::string> csmt_until(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t round = 1; round <= 20; ++round) {
      const size_t before = logged("IRDM end");
      start("IRDM");
      if (!wait_logged("IRDM end", before + 1)) break;
      lines.clear();
      bool found = false;
      for (const std::string& l : log()) {
        if (l.rfind("CSMT ", 0) != 0) continue;
        lines.push_back(l.substr(5));
        found = found || l.find(text) != std::string::npos;
      }
      if (found || text.empty()) break;
    }
    return lines;
  }
  static bool holds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static long long ms_of(const std::string& line) {
    const size_t at = line.rfind(" at ");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + 4));
  }
};

// 120 bytes of data, a passed transaction, terminal and queue reach the started task's
// retrieve; a second retrieve is ENDDATA and the start data records are gone.
TEST_F(RegionIntervals, AStartsDataAndNamesAreRetrievedOnceAndLeaveNoRecords) {
  start("ISD1");
  ASSERT_TRUE(wait_logged("IRT1 again")) << console();
  EXPECT_EQ(line_of("ISD1 "), "ISD1 start resp 0");
  EXPECT_EQ(line_of("IRT1 retrieve"), "IRT1 retrieve resp 0 length 120 data same PTRN PTRM PQUEUE01");
  EXPECT_EQ(line_of("IRT1 again").substr(0, 19), "IRT1 again resp 29 ");
  EXPECT_EQ(records_of("ICDATA01", false), "data 44 element 44");
}

// An interval of 5 s: the started task runs 5 to 7 s after the start.
TEST_F(RegionIntervals, AnIntervalOfFiveSecondsRunsFiveToSevenSecondsLater) {
  start("ISD2");
  ASSERT_TRUE(wait_logged("IRT2 ran")) << console();
  const std::string started = line_of("ISD2 ");
  ASSERT_EQ(started.substr(0, 18), "ISD2 start resp 0 ") << started;
  const long long late = ms_of(line_of("IRT2 ran")) - ms_of(started);
  EXPECT_GE(late, 5000);
  EXPECT_LE(late, 7000);
}

// A protected start whose task abends never runs and leaves no records, and the abend's
// KC0001 is in CSMT for a task to read; the same start with a commit runs after the commit
// only, and the started task leaves no records either.
TEST_F(RegionIntervals, AProtectedStartGoesWithTheCommitAndNotWithAnAbend) {
  start("ISD3");
  ASSERT_TRUE(wait_logged("ISD3 start")) << console();
  EXPECT_EQ(line_of("ISD3 "), "ISD3 start resp 0");
  const std::vector<std::string> csmt = csmt_until("Transaction ISD3 abend TABN");
  EXPECT_TRUE(holds(csmt, "Transaction ISD3 abend TABN")) << console();
  EXPECT_EQ(records_of("PROTECT1", true), "data 44 element 44");
  EXPECT_EQ(logged("IRT3"), 0u);

  // ISD4 holds one task process until it is told to commit; a start after it runs on the
  // other one, and the protected start has not run meanwhile.
  start("ISD4");
  ASSERT_TRUE(wait_logged("ISD4 start")) << console();
  EXPECT_EQ(line_of("ISD4 "), "ISD4 start resp 0");
  start("IPNG");
  ASSERT_TRUE(wait_logged("IPNG")) << console();
  EXPECT_EQ(logged("IRT3"), 0u);
  tell("igo", "commit");
  ASSERT_TRUE(wait_logged("IRT3 ran")) << console();
  EXPECT_EQ(line_of("ISD4 commit"), "ISD4 commit resp 0");
  EXPECT_EQ(line_of("IRT3 ran"), "IRT3 ran resp 0 length 14 PROTECTED DATA");
  EXPECT_EQ(records_of("PROTECT1", true), "data 44 element 44");
}

// With writes into the plain transient-data file failing (the fault-injecting handler
// first on ZJMODP), an abending task's KC0001 is lost, and its process is not abended again:
// it takes the next task.
class RegionFailingCsmt : public RegionIntervals {
 protected:
  void SetUp() override {
    fault_ = inst_.zjdir() + "/rfhfail";
    ::setenv("ZJMODP", QRV_FC_FAULT_DIR, 1);
    ::setenv("FC_FAIL_WRITE_FILE", fault_.c_str(), 1);
    RegionIntervals::SetUp();
  }
  void TearDown() override {
    RegionIntervals::TearDown();
    ::unsetenv("ZJMODP");
    ::unsetenv("FC_FAIL_WRITE_FILE");
  }
  std::string fault_;
};

TEST_F(RegionFailingCsmt, AnAbendWhoseMessageCannotBeWrittenLeavesItsProcessToTheNextTask) {
  // One task process waits, so the abending task and the next one share the other.
  start("IWAT");
  ASSERT_TRUE(wait_logged("IWAT waits")) << console();
  tell("rfhfail", "ZJTDNR");
  start("IABN");
  ASSERT_TRUE(wait_logged("IABN")) << console();
  start("IPNG");
  ASSERT_TRUE(wait_logged("IPNG")) << console();
  EXPECT_EQ(line_of("IPNG").substr(5), line_of("IABN").substr(5));
  std::filesystem::remove(fault_);
  tell("wgo", "go");
  ASSERT_TRUE(wait_logged("IWAT done")) << console();
  // CSMT holds no message of IABN; the queue works again.
  start("IABN");
  const std::vector<std::string> csmt = csmt_until("Transaction IABN abend TAB2");
  ASSERT_TRUE(holds(csmt, "Transaction IABN abend TAB2")) << console();
  size_t n = 0;
  for (const std::string& l : csmt) n += l.find("Transaction IABN abend TAB2") != std::string::npos;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace qrv::testing_region
