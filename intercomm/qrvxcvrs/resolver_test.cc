// The in-doubt resolver's pass on real units in doubt: each left by a process killed after
// its prepare, each settled (or not) by its partner's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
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

struct Unit {
  const char* partner;
  const char* key;       // the record the unit rewrites ("<key>new!")
  uint16_t prepare;      // rfh::kUnitPrepare or kUnitDeciding
  uint8_t keep;          // deciding: other partners prepared
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rfh::testing::create_file(path_, rfh::kIndexed, 8, kMax, {0, 4}), "00");
    Helper seed([this](Helper::Channel& ch) {
      Block f(path_, rfh::kIndexed, kMax);
      f.open();
      std::string s;
      for (const char* k : {"K001", "K002", "K003", "K004", "K005"}) {
        s += f.put(std::string(k) + "base").op(rfh::kWrite);
      }
      ch.say(s + f.op(rfh::kCommit));
    });
    ASSERT_EQ(seed.hear(), "000000000000");
  }

  // A process changes the unit's record, prepares it under an id of its own and is killed.
  void leave_in_doubt(const Unit& u, uint8_t number) {
    Helper a([&](Helper::Channel& ch) {
      Block f(path_, rfh::kIndexed, kMax);
      f.open();
      std::string s = f.put(std::string(u.key) + "new!").op(rfh::kRewrite);
      rfh::UnitRequest r;
      std::memcpy(r.id, "RA01    \0\0\0\0\0\0\0", 16);
      r.id[15] = number;
      std::memcpy(r.partner, u.partner, 4);
      r.keep = u.keep;
      rfh::call(rfh::kPhaseOne, nullptr);
      rfh::unit(u.prepare, &r);
      ch.say(s + std::string(r.status, 2));
      ch.wait();
    });
    ASSERT_EQ(a.hear(), "0000");
    a.kill9();
  }

  // In a fresh process: `body`'s words.
  std::string fresh(const std::function<std::string()>& body) {
    Helper h([&](Helper::Channel& ch) { ch.say(body()); });
    return h.hear();
  }

  // Each record as another process finds it: its data when it can lock it, else its status.
  std::string records() {
    return fresh([this] {
      Block f(path_, rfh::kIndexed, kMax);
      f.open();
      std::string s;
      for (const char* k : {"K001", "K002", "K003", "K004", "K005"}) {
        std::string st = f.put(k).op(rfh::kReadRandomLock);
        s += (st == "00" ? f.record().substr(4) : st) + " ";
      }
      f.op(rfh::kRollback);
      return s;
    });
  }

  rfh::testing::TempDir dir_;
  std::string path_ = dir_.at("FILEA");
};

TEST_F(ResolverTest, EachUnitFollowsItsPartnersAnswer) {
  const Unit units[] = {{"RB01", "K001", rfh::kUnitPrepare, 0},
                        {"RC01", "K002", rfh::kUnitPrepare, 0},
                        {"RD01", "K003", rfh::kUnitPrepare, 0},
                        {"RE01", "K004", rfh::kUnitPrepare, 0},
                        {"RF01", "K005", rfh::kUnitDeciding, 1}};
  for (uint8_t i = 0; i < 5; ++i) leave_in_doubt(units[i], static_cast<uint8_t>(i + 1));
  EXPECT_EQ(records(), "9D 9D 9D 9D 9D ");
  // RB01 and RF01 committed, RC01 rolled back, RD01 still in doubt itself, RE01 unreachable.
  const std::map<std::string, uint8_t> answers = {{"RB01", rfh::kAnswerCommitted},
                                                  {"RC01", rfh::kAnswerRolledBack},
                                                  {"RD01", rfh::kAnswerPending},
                                                  {"RF01", rfh::kAnswerCommitted}};
  auto ask = [&](const rfh::InDoubtUnit& u, uint8_t* answer) {
    auto it = answers.find(std::string(u.partner, 4));
    if (it == answers.end()) return false;
    *answer = it->second;
    return true;
  };
  // Each commit is settled (its question's conversation may end normally) once durable.
  EXPECT_EQ(fresh([&] {
              std::string settled;
              PassResult r = resolve_in_doubt(ask, [&](const rfh::InDoubtUnit& u, bool durable) {
                settled += std::string(u.partner, 4) + (durable ? "+" : "-") + " ";
              });
              return std::to_string(r.committed) + " " + std::to_string(r.backed_out) + " " +
                     std::to_string(r.waiting) + " " + settled;
            }),
            "2 1 2 RB01+ RF01+ ");
  EXPECT_EQ(records(), "new! base 9D 9D new! ");
  // The unit this region initiated keeps its commit record for its prepared partners.
  EXPECT_EQ(fresh([] {
              rfh::UnitRequest r;
              std::memcpy(r.id, "RA01    \0\0\0\0\0\0\0\x05", 16);
              rfh::unit(rfh::kUnitAnswer, &r);
              rfh::UnitRequest list;
              rfh::unit(rfh::kUnitList, &list);
              return std::to_string(r.answer) + " " + std::to_string(list.count) + " " +
                     std::to_string(list.decisions);
            }),
            "1 2 1");
  // Once the last partners answer, nothing is left in doubt.
  auto all_rolled_back = [](const rfh::InDoubtUnit&, uint8_t* answer) {
    *answer = rfh::kAnswerRolledBack;
    return true;
  };
  EXPECT_EQ(fresh([&] { return std::to_string(resolve_in_doubt(all_rolled_back).backed_out); }),
            "2");
  EXPECT_EQ(records(), "new! base base base new! ");
}

}  // namespace
}  // namespace qrv::cvrs
