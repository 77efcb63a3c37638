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
  for (int i = 0; i < 3; ++i) {
    a.go();
    ASSERT_EQ(a.hear(), "00");
  }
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

}  // namespace
}  // namespace qrv::rfh
