// Units of work shared with other regions: prepared units that survive their process, units
// in doubt (kept, locked, never backed out as a dead owner's), commit records under a unit
// id, and the resolution of units in doubt; each process a real one, killed with SIGKILL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"
#include "platform/rfh/units.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::Helper;
using testing::TempDir;

constexpr uint16_t kMax = 20;

UnitRequest request(const char* id16, const char* partner = "RB01") {
  UnitRequest r;
  std::memcpy(r.id, id16, kUnitIdLength);
  std::memcpy(r.partner, partner, std::strlen(partner));
  return r;
}

constexpr char kId[] = "RA01    \x00\x00\x00\x00\x00\x00\x00\x2a";

std::string unit_op_here(uint16_t op, const char* id = kId, uint8_t keep = 0) {
  UnitRequest r = request(id);
  r.keep = keep;
  unit(op, &r);
  return std::string(r.status, 2);
}

// What `body` says when run in a fresh process (the handler's registry is the process's own,
// opened on the test's directory).
std::string in_fresh_process(const std::function<std::string()>& body) {
  Helper h([&](Helper::Channel& ch) { ch.say(body()); });
  std::string said = h.hear();
  h.join();
  return said;
}

std::string unit_op(uint16_t op, const char* id = kId, uint8_t keep = 0) {
  return in_fresh_process([=] { return unit_op_here(op, id, keep); });
}

int answer(const char* id = kId) {
  return std::stoi(in_fresh_process([=] {
    UnitRequest r = request(id);
    unit(kUnitAnswer, &r);
    return std::to_string(r.answer);
  }));
}

// The units in doubt: "<count> of <prepared>" and for the first its partner, deciding flag
// and whether its id and time are right.
std::string in_doubt() {
  return in_fresh_process([] {
    InDoubtUnit units[4];
    UnitRequest r;
    r.list = units;
    r.capacity = 4;
    unit(kUnitList, &r);
    std::string s = std::string(r.status, 2) + " " + std::to_string(r.count) + " of " +
                    std::to_string(r.prepared);
    if (r.count > 0) {
      s += " " + std::string(units[0].partner, 8) + "/" + std::to_string(units[0].deciding) +
           (std::memcmp(units[0].id, kId, kUnitIdLength) == 0 ? "/id" : "/other") +
           (units[0].since > 0 ? "/since" : "/never");
    }
    return s;
  });
}

// One change of a round: in file F or G, the record (or key) and the operation.
struct Step {
  char file;
  const char* record;
  uint16_t op;
};
constexpr Step kSeed[] = {{'F', "10aA1x", kWrite}, {'F', "20bB2x", kWrite}, {'G', "10aA1y", kWrite}};
// The unit of work the tests prepare: a rewrite, a delete, a write.
constexpr Step kChange[] = {{'F', "10aA9X", kRewrite}, {'F', "20", kDelete}, {'G', "30cC3y", kWrite}};
// What puts the seeded records back after kChange committed.
constexpr Step kRestore[] = {{'F', "10aA1x", kRewrite}, {'F', "20bB2x", kWrite}, {'G', "30", kDelete}};

// Opens both files and makes the steps in order; their statuses.
template <size_t N>
std::string make_steps(const std::string& f_path, const std::string& g_path, const Step (&steps)[N]) {
  Block f(f_path, kIndexed, kMax), g(g_path, kIndexed, kMax);
  f.open();
  g.open();
  std::string s;
  for (const Step& st : steps) s += (st.file == 'F' ? f : g).put(st.record).op(st.op);
  return s;
}

// Two recoverable files F and G: prime key at 0 (2 bytes), a unique alternate key at 3
// (2 bytes). Seeded by a helper, so that this process has nothing open before it forks.
class PreparedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string* p : {&f_, &g_}) {
      ASSERT_EQ(testing::create_file(*p, kIndexed, 6, kMax, {0, 2}, {{3, 2, false}}), "00");
    }
    committed_steps(kSeed);
  }

  // A helper that changes both files, prepares them under kId and then does `after`
  // (which may kill it at a point); it says "prepared <statuses>" and waits.
  Helper preparer(const std::function<void(Helper::Channel&)>& after = nullptr,
                  const char* kill_at = nullptr) {
    return Helper([=, this](Helper::Channel& ch) {
      if (kill_at != nullptr) ::setenv("ZJRFH_KILL_AT", kill_at, 1);
      std::string s = make_steps(f_, g_, kChange);
      s += call(kPhaseOne, nullptr) == 0 ? "" : "!";
      ch.say("prepared " + s + unit_op_here(kUnitPrepare));
      if (after) after(ch);
      ch.wait();
    });
  }

  // Makes the steps in a helper process and commits them.
  template <size_t N>
  void committed_steps(const Step (&steps)[N]) {
    Helper h([&](Helper::Channel& ch) {
      std::string s = make_steps(f_, g_, steps);
      ch.say(s + (call(kCommit, nullptr) == 0 && status() == 0 ? "ok" : "!"));
    });
    ASSERT_EQ(h.hear(), "000000ok");
    h.join();
  }
  void restore() { committed_steps(kRestore); }

  // What another, fresh process sees: the locked reads of F's 10 and 20 and G's 30 (no
  // wait), then the unlocked reads of the three.
  std::string others_see() {
    Helper other([this](Helper::Channel& ch) {
      Block f(f_, kIndexed, kMax), g(g_, kIndexed, kMax);
      std::string s = f.open();
      s += g.open() + " ";
      s += f.put("10").op(kReadRandomLock);
      s += f.put("20").op(kReadRandomLock);
      s += g.put("30").op(kReadRandomLock) + " ";
      s += f.put("10").op(kReadRandom);
      s += f.record() + " ";
      s += f.put("20").op(kReadRandom) + " ";
      s += g.put("30").op(kReadRandom) + " ";
      s += f.op(kRollback);
      ch.say(s);
    });
    return other.hear();
  }

  // Rows left in the registry's tables of units (files, commits, prepared, decisions, owed).
  std::string registry_rows() {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(dir_.at("run/rfh.db").c_str(), &db) != SQLITE_OK) return "(no registry)";
    for (const char* t : {"files", "commits", "prepared", "decisions", "owed"}) {
      std::string sql = std::string("SELECT count(*) FROM ") + t;
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
      out += std::string(t) + "=" +
             (sqlite3_step(s) == SQLITE_ROW ? std::to_string(sqlite3_column_int(s, 0)) : "?") +
             " ";
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
  }

  TempDir dir_;
  std::string f_ = dir_.at("FILEF"), g_ = dir_.at("FILEG");
};

constexpr char kEmpty[] = "files=0 commits=0 prepared=0 decisions=0 owed=0 ";
// Locked reads refused, unlocked reads see the unit's changes.
constexpr char kInDoubt[] = "0000 9D239D 0010aA9X 23 00 00";
constexpr char kBackedOut[] = "0000 000023 0010aA1x 00 23 00";
constexpr char kCommitted[] = "0000 002300 0010aA9X 23 00 00";

// The resolution: true a commit, false a backout.
class ResolveTest : public PreparedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResolveTest, APreparedUnitWhoseOwnerIsKilledStaysInDoubtUntilResolved) {
  const bool commit = GetParam();
  {
    Helper a = preparer();
    ASSERT_EQ(a.hear(), "prepared 00000000");
    EXPECT_EQ(answer(), kAnswerPending);
    EXPECT_EQ(in_doubt(), "00 0 of 1");  // its owner still decides it
    a.kill9();
  }
  // Neither backed out by the others' locks nor at an open, nor by this process.
  EXPECT_EQ(others_see(), kInDoubt);
  EXPECT_EQ(others_see(), kInDoubt);
  EXPECT_EQ(answer(), kAnswerPending);
  EXPECT_EQ(in_doubt(), "00 1 of 1 RB01    /0/id/since");
  EXPECT_EQ(unit_op(commit ? kUnitResolveCommit : kUnitResolveBackout), "00");
  EXPECT_EQ(others_see(), commit ? kCommitted : kBackedOut);
  EXPECT_EQ(in_doubt(), "00 0 of 0");
  EXPECT_EQ(answer(), kAnswerRolledBack);
  EXPECT_EQ(unit_op(kUnitResolveCommit), "23");
  EXPECT_EQ(registry_rows(), kEmpty);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ResolveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Commit" : "Backout";
                         });

TEST_F(PreparedTest, AWaitingLockWaitsForTheResolution) {
  {
    Helper a = preparer();
    ASSERT_EQ(a.hear(), "prepared 00000000");
    a.kill9();
  }
  Helper b([this](Helper::Channel& ch) {
    Block f(f_, kIndexed, kMax);
    f.open();
    ch.say("asking");
    std::string s = f.put("10").waiting(true).op(kReadRandomLock);
    ch.say(s + f.record() + f.op(kRollback));
  });
  ASSERT_EQ(b.hear(), "asking");
  EXPECT_TRUE(b.silent_for(300));
  EXPECT_EQ(unit_op(kUnitResolveBackout), "00");
  EXPECT_EQ(b.hear(), "0010aA1x00");
}

TEST_F(PreparedTest, ADetachedUnitIsUntouchedByItsProcesssRollbackAndExit) {
  Helper a = preparer([](Helper::Channel& ch) {
    std::string s = unit_op_here(kUnitDetach);
    s += call(kRollback, nullptr) == 0 ? "" : "!";
    // Its own process now finds the records locked too.
    Block f(std::string(std::getenv("ZJDIR")) + "/FILEF", kIndexed, kMax);
    f.open();
    s += f.put("10").op(kReadRandomLock);
    ch.say("detached " + s);
    std::exit(0);
  });
  ASSERT_EQ(a.hear(), "prepared 00000000");
  EXPECT_EQ(a.hear(), "detached 009D");
  EXPECT_EQ(a.join(), 0);
  EXPECT_EQ(others_see(), kInDoubt);
  EXPECT_EQ(in_doubt(), "00 1 of 1 RB01    /0/id/since");
  EXPECT_EQ(unit_op(kUnitResolveCommit), "00");
  EXPECT_EQ(others_see(), kCommitted);
  EXPECT_EQ(registry_rows(), kEmpty);
}

TEST_F(PreparedTest, APreparedUnitsProcessEndingNormallyLeavesItInDoubt) {
  Helper a = preparer([](Helper::Channel&) { std::exit(0); });
  ASSERT_EQ(a.hear(), "prepared 00000000");
  EXPECT_EQ(a.join(), 0);
  EXPECT_EQ(others_see(), kInDoubt);
  EXPECT_EQ(unit_op(kUnitResolveBackout), "00");
  EXPECT_EQ(others_see(), kBackedOut);
}

TEST_F(PreparedTest, CommitAndRollbackOfThePreparedUnitEndItsPreparedState) {
  for (uint16_t op : {kCommit, kRollback}) {
    SCOPED_TRACE(op == kCommit ? "commit" : "rollback");
    Helper a = preparer([op](Helper::Channel& ch) {
      ch.say(std::string("ended ") + (call(op, nullptr) == 0 && status() == 0 ? "ok" : "!"));
    });
    ASSERT_EQ(a.hear(), "prepared 00000000");
    EXPECT_EQ(a.hear(), "ended ok");
    EXPECT_EQ(answer(), kAnswerRolledBack);  // a plain partner keeps no record
    EXPECT_EQ(registry_rows(), kEmpty);
    EXPECT_EQ(others_see(), op == kCommit ? kCommitted : kBackedOut);
    if (op == kCommit) {
      // Put the files back for the next round.
      restore();
    }
  }
}

// The commit point of a unit committed under a unit id: its commit record. A process killed
// right after it leaves a unit that the others complete, and the id answers committed until
// the record is forgotten.
TEST_F(PreparedTest, ACommitDecidedThenKilledIsCompletedAndAnswersCommitted) {
  for (bool prepared_first : {false, true}) {
    SCOPED_TRACE(prepared_first ? "prepared first" : "the deciding partner");
    Helper a([&](Helper::Channel& ch) {
      ::setenv("ZJRFH_KILL_AT", "after-decision-record", 1);
      std::string s = make_steps(f_, g_, kChange);
      call(kPhaseOne, nullptr);
      if (prepared_first) s += unit_op_here(kUnitDeciding);
      ch.say("changed " + s);
      unit_op_here(kUnitCommit, kId, 1);  // dies at the point
      ch.say("committed");
    });
    ASSERT_EQ(a.hear(), prepared_first ? "changed 00000000" : "changed 000000");
    EXPECT_EQ(a.hear(), "(gone)");
    a.join();
    EXPECT_EQ(answer(), kAnswerCommitted);
    EXPECT_EQ(others_see(), kCommitted);
    EXPECT_EQ(in_doubt(), "00 0 of 0");
    EXPECT_EQ(unit_op(kUnitForget), "00");
    EXPECT_EQ(answer(), kAnswerRolledBack);
    EXPECT_EQ(registry_rows(), kEmpty);
    restore();
  }
}

TEST_F(PreparedTest, KilledOnceItsRowIsWrittenAUnitIsPreparedKilledBeforeItIsBackedOut) {
  {
    Helper a = preparer(nullptr, "after-prepared");
    EXPECT_EQ(a.hear(), "(gone)");  // killed once the row is written: prepared
  }
  EXPECT_EQ(others_see(), kInDoubt);
  EXPECT_EQ(unit_op(kUnitResolveBackout), "00");
  Helper b([this](Helper::Channel& ch) {
    Block f(f_, kIndexed, kMax);
    f.open();
    std::string s = f.put("10aA9X").op(kRewrite);
    ch.say("changed " + s);
    ch.wait();
  });
  ASSERT_EQ(b.hear(), "changed 00");
  b.kill9();
  EXPECT_EQ(answer(), kAnswerRolledBack);
  EXPECT_EQ(others_see(), kBackedOut);
  EXPECT_EQ(registry_rows(), kEmpty);
}

TEST_F(PreparedTest, AResolutionKilledHalfwayIsRepeated) {
  {
    Helper a = preparer();
    ASSERT_EQ(a.hear(), "prepared 00000000");
    a.kill9();
  }
  Helper r([](Helper::Channel& ch) {
    ::setenv("ZJRFH_KILL_AT", "after-resolution-files", 1);
    ch.say(unit_op_here(kUnitResolveCommit));
  });
  EXPECT_EQ(r.hear(), "(gone)");
  r.join();
  EXPECT_EQ(in_doubt(), "00 1 of 1 RB01    /0/id/since");
  EXPECT_EQ(unit_op(kUnitResolveCommit), "00");
  EXPECT_EQ(others_see(), kCommitted);
  EXPECT_EQ(registry_rows(), kEmpty);
}

TEST_F(PreparedTest, AResolutionOfAUnitItsProcessStillHoldsIsRefused) {
  Helper a = preparer();
  ASSERT_EQ(a.hear(), "prepared 00000000");
  EXPECT_EQ(unit_op(kUnitResolveBackout), "41");
  EXPECT_EQ(unit_op(kUnitResolveCommit, "RA01    \x00\x00\x00\x00\x00\x00\x00\x2b"), "23");
  a.kill9();
  EXPECT_EQ(unit_op(kUnitResolveBackout), "00");
}

TEST_F(PreparedTest, AKeptCommitRecordOfAResolutionAnswersCommitted) {
  {
    Helper a = preparer();
    ASSERT_EQ(a.hear(), "prepared 00000000");
    a.kill9();
  }
  EXPECT_EQ(unit_op(kUnitResolveCommit, kId, 1), "00");
  EXPECT_EQ(answer(), kAnswerCommitted);
  EXPECT_EQ(registry_rows(), "files=0 commits=0 prepared=0 decisions=1 owed=0 ");
  EXPECT_EQ(unit_op(kUnitForget), "00");
  EXPECT_EQ(registry_rows(), kEmpty);
}


// An initiator's commit record owes the outcome to the partners it had prepared: it goes once
// each of them has heard it, and a system it owed nothing changes nothing.
TEST_F(PreparedTest, AnInitiatorsCommitRecordGoesOnceEachPreparedPartnerHeard) {
  {
    Helper a([this](Helper::Channel& ch) {
      std::string s = make_steps(f_, g_, kChange);
      s += call(kPhaseOne, nullptr) == 0 ? "" : "!";
      UnitRequest r = request(kId, "RD01");
      const char owed[2][8] = {{'R', 'B', '0', '1', ' ', ' ', ' ', ' '}, {'R', 'C', '0', '1', ' ', ' ', ' ', ' '}};
      r.keep = 1;
      r.owed = owed;
      r.owed_count = 2;
      unit(kUnitDeciding, &r);
      ch.say("deciding " + s + std::string(r.status, 2));
      ch.wait();
    });
    ASSERT_EQ(a.hear(), "deciding 00000000");
    a.kill9();
  }
  // RD01 decided commit: resolved here, the record kept for RB01 and RC01.
  EXPECT_EQ(unit_op(kUnitResolveCommit, kId, 1), "00");
  EXPECT_EQ(registry_rows(), "files=0 commits=0 prepared=0 decisions=1 owed=2 ");
  auto heard = [](const char* partner) {
    return in_fresh_process([=] {
      UnitRequest r = request(kId, partner);
      unit(kUnitHeard, &r);
      return std::string(r.status, 2);
    });
  };
  EXPECT_EQ(heard("RX01"), "00");
  EXPECT_EQ(heard("RB01"), "00");
  EXPECT_EQ(heard("RB01"), "00");
  EXPECT_EQ(answer(), kAnswerCommitted) << "RC01 has not heard";
  EXPECT_EQ(registry_rows(), "files=0 commits=0 prepared=0 decisions=1 owed=1 ");
  EXPECT_EQ(heard("RC01"), "00");
  EXPECT_EQ(answer(), kAnswerRolledBack);
  EXPECT_EQ(registry_rows(), kEmpty);
}

}  // namespace
}  // namespace qrv::rfh
