// Record locks between real processes.
#include <gtest/gtest.h>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::Helper;
using testing::TempDir;

// A recoverable file holding K1 and K2 (prime key at 0, 2 bytes), created before any helper
// is forked; the test process itself never opens it.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::create_file(path_, kIndexed, 4, 20, {0, 2}), "00");
    Helper seed([this](Helper::Channel& ch) {
      Block f(path_, kIndexed, 20);
      f.open();
      f.put("K1-one").op(kWrite);
      f.put("K2-two").op(kWrite);
      ch.say(f.op(kCommit));
    });
    ASSERT_EQ(seed.hear(), "00");
    seed.join();
  }

  // A helper that opens the file and then performs one operation per go(): each step names
  // an operation and the area to put; it says each status.
  struct Op {
    uint16_t code;
    std::string area;
    bool wait = false;
  };
  Helper scripted(std::vector<Op> ops) {
    return Helper([this, ops](Helper::Channel& ch) {
      Block f(path_, kIndexed, 20);
      ch.say(f.open());
      for (const Op& op : ops) {
        if (!ch.wait()) return;
        if (op.code == kOpenInputOutput) {  // another opener of the same file, closed again
          Block g(path_, kIndexed, 20);
          std::string s = g.open();
          ch.say(s + g.close());
          continue;
        }
        f.waiting(op.wait);
        if (!op.area.empty()) f.put(op.area);
        std::string s = f.op(op.code);
        if (op.code == kReadRandom || op.code == kReadRandomLock) s += ":" + f.record();
        ch.say(s);
      }
      ch.wait();
    });
  }

  // Lets `h` perform its next `n` operations, each answering "00".
  static void steps(Helper& h, int n) {
    for (int i = 0; i < n; ++i) {
      h.go();
      ASSERT_EQ(h.hear(), "00");
    }
  }

  TempDir dir_;
  std::string path_ = dir_.at("LOCKS");
};

TEST_F(LocksTest, AForeignLockAnswersAtOnceOrIsWaitedFor) {
  Helper a = scripted({{kReadRandomLockKeep, "K1"}, {kUnlockRecord, "K1"}});
  Helper b = scripted({{kReadRandomLock, "K1"},
                       {kReadRandom, "K1"},
                       {kReadRandomLock, "K1", true}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  a.go();
  ASSERT_EQ(a.hear(), "00");
  b.go();
  EXPECT_EQ(b.hear(), "9D:K1");  // at once, area untouched
  b.go();
  EXPECT_EQ(b.hear(), "00:K1-one");  // a read without lock is never blocked
  b.go();
  EXPECT_TRUE(b.silent_for(300));  // X'08': waits for A
  a.go();
  EXPECT_EQ(a.hear(), "00");
  EXPECT_EQ(b.hear(), "00:K1-one");  // granted once A released the record
}

TEST_F(LocksTest, CrossLockingGivesExactlyOneDeadlock) {
  Helper a = scripted({{kReadRandomLock, "K1", true},
                       {kReadRandomLock, "K2", true},
                       {kUnlockFile, ""}});
  Helper b = scripted({{kReadRandomLock, "K2", true},
                       {kReadRandomLock, "K1", true},
                       {kUnlockFile, ""}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  a.go();
  ASSERT_EQ(a.hear(), "00:K1-one");
  b.go();
  ASSERT_EQ(b.hear(), "00:K2-two");
  a.go();  // A waits for K2
  ASSERT_TRUE(a.silent_for(200));
  b.go();  // B would wait for K1: the kernel refuses whichever closes the circle
  std::string bs = b.hear(5000);
  if (bs == "9E:K1") {
    b.go();  // B lets K2 go: A is granted
    EXPECT_EQ(b.hear(), "00");
    EXPECT_EQ(a.hear(), "00:K2-two");
  } else {
    // A was slow to start waiting and closed the circle itself.
    EXPECT_EQ(bs, "(timeout)");
    EXPECT_EQ(a.hear(), "9E:K2");
    a.go();
    EXPECT_EQ(a.hear(), "00");
    EXPECT_EQ(b.hear(), "00:K1-one");
  }
}

TEST_F(LocksTest, AKilledOwnersLockIsGone) {
  Helper a = scripted({{kReadRandomLock, "K1"}});
  Helper b = scripted({{kReadRandomLock, "K1", true}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  a.go();
  ASSERT_EQ(a.hear(), "00:K1-one");
  b.go();
  ASSERT_TRUE(b.silent_for(200));
  a.kill9();
  EXPECT_EQ(b.hear(), "00:K1-one");
}

TEST_F(LocksTest, UncommittedChangesStayLockedUntilCommit) {
  Helper a = scripted({{kWrite, "K3-new"},
                       {kDelete, "K2"},
                       {kRewrite, "K1-changed"},
                       {kUnlockFile, ""},
                       {kClose, ""},
                       {kCommit, ""}});
  Helper b = scripted({{kWrite, "K3-other"},
                       {kWrite, "K2-again"},
                       {kReadRandom, "K1"},
                       {kReadRandomLock, "K1"},
                       {kReadRandomLock, "K1"}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  steps(a, 3);
  b.go();
  EXPECT_EQ(b.hear(), "22");  // A inserted K3, uncommitted
  b.go();
  EXPECT_EQ(b.hear(), "9D");  // A deleted K2, uncommitted
  b.go();
  EXPECT_EQ(b.hear(), "00:K1-changed");  // unlocked reads see uncommitted data
  a.go();
  ASSERT_EQ(a.hear(), "00");  // X'FA0E'
  a.go();
  ASSERT_EQ(a.hear(), "00");  // X'FA80'
  b.go();
  EXPECT_EQ(b.hear(), "9D:K1");  // still held for A's unit of work
  a.go();
  ASSERT_EQ(a.hear(), "00");  // X'FF08'
  b.go();
  EXPECT_EQ(b.hear(), "00:K1-changed");
}

TEST_F(LocksTest, OpeningAndClosingKeepsTheLocks) {
  std::vector<Op> ops = {{kReadRandomLock, "K1"}, {kWrite, "K4-four"}};
  for (int i = 0; i < 10; ++i) ops.push_back({kOpenInputOutput, ""});
  Helper a = scripted(ops);
  Helper b = scripted({{kReadRandomLock, "K1"}, {kReadRandomLock, "K4"}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  a.go();
  ASSERT_EQ(a.hear(), "00:K1-one");
  a.go();
  ASSERT_EQ(a.hear(), "00");
  for (int i = 0; i < 10; ++i) {
    a.go();
    ASSERT_EQ(a.hear(), "0000");
  }
  b.go();
  EXPECT_EQ(b.hear(), "9D:K1");
  b.go();
  EXPECT_EQ(b.hear(), "9D:K4");
}

TEST_F(LocksTest, TwoCreatorsOfOneKeyMeetAtTheLock) {
  // A writes K5 and holds it uncommitted; B's write of K5 sees the record: "22". After A's
  // rollback the key is free again and B may write it.
  Helper a = scripted({{kWrite, "K5-a"}, {kRollback, ""}});
  Helper b = scripted({{kWrite, "K5-b"}, {kWrite, "K5-b"}, {kCommit, ""}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  a.go();
  ASSERT_EQ(a.hear(), "00");
  b.go();
  EXPECT_EQ(b.hear(), "22");
  a.go();
  ASSERT_EQ(a.hear(), "00");
  b.go();
  EXPECT_EQ(b.hear(), "00");
  b.go();
  EXPECT_EQ(b.hear(), "00");
}

TEST_F(LocksTest, AWaitingWriterLooksAgainOnceTheLockIsFree) {
  // A deletes K2 and K1 uncommitted; B's waiting writes of them block. A's rollback brings
  // K2 back: B's write of it then answers "22". After A's commit of the delete of K1, B's
  // write of K1 goes through.
  Helper a = scripted({{kDelete, "K2"}, {kRollback, ""}, {kDelete, "K1"}, {kCommit, ""}});
  Helper b = scripted({{kWrite, "K2-b", true}, {kWrite, "K1-b", true}, {kCommit, ""}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  a.go();
  ASSERT_EQ(a.hear(), "00");
  b.go();
  ASSERT_TRUE(b.silent_for(200));
  a.go();
  ASSERT_EQ(a.hear(), "00");  // rollback: K2 is back
  EXPECT_EQ(b.hear(), "22");
  a.go();
  ASSERT_EQ(a.hear(), "00");  // A deletes K1
  b.go();
  ASSERT_TRUE(b.silent_for(200));
  a.go();
  ASSERT_EQ(a.hear(), "00");  // commit
  EXPECT_EQ(b.hear(), "00");
  b.go();
  EXPECT_EQ(b.hear(), "00");
}

TEST_F(LocksTest, AKeyAnotherHoldsAnswersAtOnceWhereTheRecordSaysSo) {
  // A holds K1 (read with lock) and K2 (deleted, uncommitted). B's changes and locking read,
  // all waiting ones, answer at once where the record before the lock decides: K1 exists,
  // K2 is gone.
  Helper a = scripted({{kReadRandomLock, "K1"}, {kDelete, "K2"}, {kRollback, ""}});
  Helper b = scripted({{kWrite, "K1-b", true},
                       {kRewrite, "K2-b", true},
                       {kDelete, "K2", true},
                       {kReadRandomLock, "K2", true},
                       {kWrite, "K2-b", true}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  a.go();
  ASSERT_EQ(a.hear(), "00:K1-one");
  a.go();
  ASSERT_EQ(a.hear(), "00");
  for (const char* expected : {"22", "23", "23", "23:K2"}) {
    b.go();
    EXPECT_EQ(b.hear(2000), expected);
  }
  b.go();
  EXPECT_TRUE(b.silent_for(200));  // a new K2 waits for A's unit
  a.go();
  ASSERT_EQ(a.hear(), "00");  // rollback: K2 is back
  EXPECT_EQ(b.hear(), "22");
}

// What a killed owner left (K3 written, K1 rewritten, K2 deleted, none committed), met first
// by one operation of another process that had the file open before: the operation answers as
// after the backout, and the whole unit is backed out.
struct DeadOwnerCase {
  const char* name;
  uint16_t code;
  std::string area;
  const char* status;
  const char* after;  // K1, K2, K3 read without lock afterwards
};

void PrintTo(const DeadOwnerCase& c, std::ostream* os) { *os << c.name; }

class DeadOwnerTest : public LocksTest, public ::testing::WithParamInterface<DeadOwnerCase> {};

TEST_P(DeadOwnerTest, TheFirstLockOfItsRecordsBacksTheUnitOut) {
  const DeadOwnerCase& c = GetParam();
  Helper a = scripted({{kWrite, "K3-a"}, {kRewrite, "K1-a"}, {kDelete, "K2"}});
  Helper b = scripted({{c.code, c.area},
                       {kReadRandom, "K1"},
                       {kReadRandom, "K2"},
                       {kReadRandom, "K3"},
                       {kCommit, ""}});
  ASSERT_EQ(a.hear(), "00");
  ASSERT_EQ(b.hear(), "00");
  steps(a, 3);
  a.kill9();
  b.go();
  EXPECT_EQ(b.hear(), c.status) << c.name;
  std::string after;
  for (int i = 0; i < 4; ++i) {
    b.go();
    after += b.hear() + " ";
  }
  EXPECT_EQ(after, c.after) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DeadOwnerTest,
    ::testing::Values(
        DeadOwnerCase{"WriteOfItsNewKey", kWrite, "K3-b", "00", "00:K1-one 00:K2-two 00:K3-b 00 "},
        DeadOwnerCase{"RewriteOfItsChangedRecord", kRewrite, "K1-b", "00",
                      "00:K1-b 00:K2-two 23:K3 00 "},
        DeadOwnerCase{"DeleteOfItsDeletedRecord", kDelete, "K2", "00", "00:K1-one 23:K2 23:K3 00 "},
        DeadOwnerCase{"ReadWithLockOfItsChangedRecord", kReadRandomLock, "K1", "00:K1-one",
                      "00:K1-one 00:K2-two 23:K3 00 "}),
    [](const ::testing::TestParamInfo<DeadOwnerCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qrv::rfh
