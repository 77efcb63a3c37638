// Triggers on a real region: the daemon, region R1 started with qrvrem, its region-global
// process and two real task processes running the writer QTWRITE and the trigger program
// QTRIGGER; the writers are started as scheduled transactions.
#include <string>
#include <vector>

#include "tests/region/daemon_region.h"

namespace qrv::testing_region {
namespace {

using namespace std::chrono_literals;

const char* kDefinitions = R"([GROUP G1]
[TRANSACTION CQIT G1]
PROGRAM = QRVZCQIT
[PROGRAM QTWRITE G1]
[PROGRAM QTRIGGER G1]
[TRANSACTION QWP1 G1]
PROGRAM = QTWRITE
[TRANSACTION QWRR G1]
PROGRAM = QTWRITE
[TRANSACTION QWNT G1]
PROGRAM = QTWRITE
[TRANSACTION QTR3 G1]
PROGRAM = QTRIGGER
[TRANSACTION QTRR G1]
PROGRAM = QTRIGGER
[TDQUEUE QLV3 G1]
KIND = INTRA
TRIGGERLEVEL = 3
TRANSACTION = QTR3
[TDQUEUE QREC G1]
KIND = INTRA
RECOVERABLE = YES
TRIGGERLEVEL = 3
TRANSACTION = QTRR
[TDQUEUE QNOT G1]
KIND = INTRA
TRIGGERLEVEL = 1
TRANSACTION = QTR3
TERMINAL = XT01
TERMINALTRIGGER = YES
)";

class RegionTriggers : public DaemonRegion {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_region(kDefinitions, "qtrigmods", 2)); }
  void go(const char* word) { tell("qgo", word); }
};

// A plain queue of level 3: the first two writes trigger nothing, the third runs the trigger
// transaction once with start code "QD" and no terminal, the fourth again.
TEST_F(RegionTriggers, APlainQueueTriggersAtItsLevelAndOnEveryWriteAfter) {
  for (size_t n = 1; n <= 4; ++n) {
    start("QWP1");
    ASSERT_TRUE(wait_logged("QWP1 ", n)) << console();
    if (n < 3) {
      EXPECT_EQ(logged("TRIGGER"), 0u) << n;
    } else {
      ASSERT_TRUE(wait_logged("TRIGGER QTR3", n - 2)) << console();
    }
  }
  EXPECT_EQ(logged("QWP1 resp 0 rcode 00"), 4u);
  EXPECT_EQ(logged("TRIGGER QTR3 QD ...."), 2u);
  EXPECT_EQ(logged("TRIGGER"), 2u);
}

// A recoverable queue triggers at commit: three writes held by a task that waits run
// nothing; its commit runs the trigger once. A rollback of three more drops the trigger.
TEST_F(RegionTriggers, ARecoverableQueueTriggersAtCommitAndNotAfterARollback) {
  start("QWRR");
  ASSERT_TRUE(wait_logged("QWRR wrote", 1)) << console();
  EXPECT_EQ(log().back(), "QWRR wrote resp 0 rcode 00 resp 0 rcode 00 resp 0 rcode 00");
  // The other task process is free: a plain queue's trigger runs on it meanwhile, and the
  // held writes' trigger has still not run.
  for (int i = 0; i < 3; ++i) start("QWP1");
  ASSERT_TRUE(wait_logged("TRIGGER QTR3", 1)) << console();
  EXPECT_EQ(logged("TRIGGER QTRR"), 0u);
  go("commit");
  ASSERT_TRUE(wait_logged("QWRR commit resp 0", 1)) << console();
  ASSERT_TRUE(wait_logged("TRIGGER QTRR QD ....", 1)) << console();

  // Rolled back: the queue is as the commit left it (3 items), so a trigger would run.
  start("QWRR");
  ASSERT_TRUE(wait_logged("QWRR wrote", 2)) << console();
  go("rollback");
  ASSERT_TRUE(wait_logged("QWRR rollback resp 0", 1)) << console();
  // A later plain trigger has run after the rollback; the dropped one stays away for 3 s.
  start("QWP1");
  ASSERT_TRUE(wait_logged("TRIGGER QTR3", 2)) << console();
  EXPECT_FALSE(eventually([&] { return logged("TRIGGER QTRR") > 1; }, 3s)) << console();
  EXPECT_EQ(logged("TRIGGER QTRR"), 1u);
}

// A trigger whose terminal is not installed is lost: the write answers IOERR "NOTRG" and
// the item stays in the queue.
TEST_F(RegionTriggers, ATriggerTerminalNotInstalledLosesTheTriggerAndKeepsTheItem) {
  start("QWNT");
  ASSERT_TRUE(wait_logged("QWNT read", 1)) << console();
  EXPECT_EQ(log(), (std::vector<std::string>{"QWNT write resp 17 rcode 04 NOTRG",
                                            "QWNT read resp 0 rcode 00 item KEPT"}));
}

}  // namespace
}  // namespace qrv::testing_region
