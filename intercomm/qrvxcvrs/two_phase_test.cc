// One unit of work over three regions, each with its own registry and file: RA initiates, RC
// prepares, RB decides. A process is killed at each point, the resolver runs in each region
// with the other regions' registries as the partners' answers, and every file ends committed
// or every file backed out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "intercomm/qrvxcvrs/resolver.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"
#include "platform/rfh/units.h"

namespace qrv::cvrs {
namespace {

using rfh::testing::Block;
using rfh::testing::Helper;

constexpr uint16_t kMax = 8;
constexpr char kId[] = "RA01    \0\0\0\0\0\0\0\x07";

std::string status_of(const rfh::UnitRequest& r) { return std::string(r.status, 2); }

// Where the unit's processes die.
enum class Kill {
  kPartnerAfterPrepared,  // RC's process, after answering PREPARED
  kDeciderAfterCommit,    // RB's process, after its commit record, before RA hears it
  kInitiatorDeciding,     // RA's process, once recorded deciding, before it asks RB
  kInitiatorBeforeDeciding,  // RA's process, after its phase one
};

struct Row {
  const char* name;
  Kill kill;
  const char* end;  // "new!" all committed, "base" all backed out
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class TwoPhaseTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    for (const char* region : {"RA01", "RB01", "RC01"}) {
      const std::string dir = root_.at(region);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ::setenv("ZJDIR", dir.c_str(), 1);
      ASSERT_EQ(rfh::testing::create_file(file(region), rfh::kIndexed, 8, kMax, {0, 4}), "00");
      std::string said = in_region(region, [this, region] {
        Block f(file(region), rfh::kIndexed, kMax);
        f.open();
        std::string s = f.put("K001base").op(rfh::kWrite);
        return s + f.op(rfh::kCommit);
      });
      ASSERT_EQ(said, "0000");
    }
  }

  std::string file(const char* region) { return root_.at(region) + "/FILE"; }

  // `body`'s words, said by a process of `region` (its registry is the region's).
  std::string in_region(const char* region, const std::function<std::string()>& body) {
    const std::string dir = root_.at(region);
    Helper h([&](Helper::Channel& ch) {
      ::setenv("ZJDIR", dir.c_str(), 1);
      ch.say(body());
    });
    return h.hear();
  }

  // A process of `region` that changes its file and then runs `steps`, one per go(); each
  // step's words are said. It may die at a kill point.
  Helper worker(const char* region, std::vector<std::function<std::string()>> steps,
                const char* kill_at = nullptr) {
    const std::string dir = root_.at(region), path = file(region);
    return Helper([=](Helper::Channel& ch) {
      ::setenv("ZJDIR", dir.c_str(), 1);
      if (kill_at != nullptr) ::setenv("ZJRFH_KILL_AT", kill_at, 1);
      Block f(path, rfh::kIndexed, kMax);
      f.open();
      std::string s = f.put("K001new!").op(rfh::kRewrite);
      rfh::call(rfh::kPhaseOne, nullptr);
      ch.say("changed " + s);
      for (const auto& step : steps) {
        if (!ch.wait()) return;
        ch.say(step());
      }
      ch.wait();
    });
  }

  static std::function<std::string()> unit_step(uint16_t op, const char* partner, uint8_t keep) {
    return [=] {
      rfh::UnitRequest r;
      std::memcpy(r.id, kId, 16);
      std::memcpy(r.partner, partner, 4);
      r.keep = keep;
      rfh::unit(op, &r);
      return status_of(r);
    };
  }
  static std::function<std::string()> plain(uint16_t op) {
    return [=] { return std::to_string(rfh::call(op, nullptr)) + std::to_string(rfh::status()); };
  }

  // The answer `region`'s registry gives for the unit.
  uint8_t answer_of(const char* region) {
    return static_cast<uint8_t>(std::stoi(in_region(region, [] {
      rfh::UnitRequest r;
      std::memcpy(r.id, kId, 16);
      rfh::unit(rfh::kUnitAnswer, &r);
      return std::to_string(r.answer);
    })));
  }

  // One resolver pass in `region`, each partner answering from its own registry.
  std::string resolve(const char* region) {
    std::map<std::string, uint8_t> answers;
    for (const char* other : {"RA01", "RB01", "RC01"}) answers[other] = answer_of(other);
    return in_region(region, [&] {
      PassResult p = resolve_in_doubt([&](const rfh::InDoubtUnit& u, uint8_t* a) {
        *a = answers.at(std::string(u.partner, 4));
        return true;
      });
      return std::to_string(p.committed) + std::to_string(p.backed_out) + std::to_string(p.waiting);
    });
  }

  // The record of each region as another process locks it ("9D" when it cannot).
  std::string records() {
    std::string out;
    for (const char* region : {"RA01", "RB01", "RC01"}) {
      out += in_region(region, [this, region] {
        Block f(file(region), rfh::kIndexed, kMax);
        f.open();
        std::string st = f.put("K001").op(rfh::kReadRandomLock);
        f.op(rfh::kRollback);
        return st == "00" ? f.record().substr(4) : st;
      }) + " ";
    }
    return out;
  }

  std::string in_doubt_counts() {
    std::string out;
    for (const char* region : {"RA01", "RB01", "RC01"}) {
      out += in_region(region, [] {
        rfh::UnitRequest r;
        rfh::unit(rfh::kUnitList, &r);
        return std::to_string(r.prepared);
      });
    }
    return out;
  }

  rfh::testing::TempDir root_;
};

TEST_P(TwoPhaseTest, EveryRegionEndsTheSame) {
  const Row& row = GetParam();
  // RC: prepares, then hears the outcome. RB: commits under the id (it decides).
  Helper rc = worker("RC01", {unit_step(rfh::kUnitPrepare, "RA01", 0), plain(rfh::kCommit)},
                     row.kill == Kill::kPartnerAfterPrepared ? "after-prepared" : nullptr);
  Helper rb = worker("RB01", {unit_step(rfh::kUnitCommit, "RA01", 1)},
                     row.kill == Kill::kDeciderAfterCommit ? "after-decision-record" : nullptr);
  Helper ra = worker("RA01",
                     {unit_step(rfh::kUnitDeciding, "RB01", 1), unit_step(rfh::kUnitCommit, "    ", 1),
                      unit_step(rfh::kUnitForget, "    ", 0)},
                     row.kill == Kill::kInitiatorDeciding ? "after-prepared" : nullptr);
  // Each helper is killed once (a second kill would name no process of ours).
  std::set<Helper*> stopped;
  auto stop = [&stopped](Helper& h) {
    if (stopped.insert(&h).second) h.kill9();
  };
  ASSERT_EQ(rc.hear(), "changed 00");
  ASSERT_EQ(rb.hear(), "changed 00");
  ASSERT_EQ(ra.hear(), "changed 00");

  // RC prepares.
  rc.go();
  if (row.kill == Kill::kPartnerAfterPrepared) {
    EXPECT_EQ(rc.hear(), "(gone)");  // its row is written: PREPARED would be answered
  } else {
    EXPECT_EQ(rc.hear(), "00");
  }
  bool decided = false;
  if (row.kill == Kill::kInitiatorBeforeDeciding) {
    stop(ra);
  } else {
    ra.go();  // RA: deciding
    if (row.kill == Kill::kInitiatorDeciding) {
      EXPECT_EQ(ra.hear(), "(gone)");
    } else {
      ASSERT_EQ(ra.hear(), "00");
      rb.go();  // RB decides
      if (row.kill == Kill::kDeciderAfterCommit) {
        EXPECT_EQ(rb.hear(), "(gone)");  // RA never hears: it stays in doubt
        stop(ra);
      } else {
        ASSERT_EQ(rb.hear(), "00");
        decided = true;
      }
    }
  }
  if (decided) {
    ra.go();  // RA commits, keeping its record for RC
    ASSERT_EQ(ra.hear(), "00");
    if (row.kill != Kill::kPartnerAfterPrepared) {
      rc.go();
      ASSERT_EQ(rc.hear(), "00");
      ra.go();
      ASSERT_EQ(ra.hear(), "00");  // everyone heard: the record goes
    }
  }
  // Every process ends: a mirror never asked to decide leaves work a dead owner's backout
  // undoes (presumed abort).
  stop(ra);
  stop(rc);
  stop(rb);

  // Resolution: RC asks RA, RA asks RB; a pending answer waits for the next pass.
  for (int pass = 0; pass < 3 && in_doubt_counts() != "000"; ++pass) {
    resolve("RA01");
    resolve("RC01");
  }
  EXPECT_EQ(in_doubt_counts(), "000");
  const std::string e = row.end;
  EXPECT_EQ(records(), e + " " + e + " " + e + " ");
  // The kept records answer committed where the unit committed, and nowhere else.
  if (e == "new!") {
    for (const char* region : {"RA01", "RB01"}) {
      in_region(region, [] {
        rfh::UnitRequest r;
        std::memcpy(r.id, kId, 16);
        rfh::unit(rfh::kUnitForget, &r);
        return std::string(r.status, 2);
      });
    }
  }
  EXPECT_EQ(answer_of("RA01"), rfh::kAnswerRolledBack);
  EXPECT_EQ(answer_of("RB01"), rfh::kAnswerRolledBack);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, TwoPhaseTest,
    ::testing::Values(Row{"PartnerAfterPrepared", Kill::kPartnerAfterPrepared, "new!"},
                      Row{"DeciderAfterCommit", Kill::kDeciderAfterCommit, "new!"},
                      Row{"InitiatorDeciding", Kill::kInitiatorDeciding, "base"},
                      Row{"InitiatorBeforeDeciding", Kill::kInitiatorBeforeDeciding, "base"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qrv::cvrs
