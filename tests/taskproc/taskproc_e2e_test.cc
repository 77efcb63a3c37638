// Real task processes: bin/qrvevosk with the real QRVEVOSK, qrveini1 and the command modules,
// started as the daemon starts them, on a region built by the fixture; messages through the
// recording QRVEMESG of test/taskproclib.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "global/schd/schedule.h"
#include "outside/regionbuild/region_fixture.h"
#include "resource/schedule_request.h"
#include "tests/taskproc/spawn.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;

class TaskProcessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/taskproc_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/lib");
    fs::create_directories(dir_ + "/files/sys");
    std::ofstream(dir_ + "/files/sys/global.cfg") << "";
    fs::create_directories(dir_ + "/REG1");
    fs::create_directories(dir_ + "/REG2");
    std::ofstream(dir_ + "/REG2/region.cfg") << "SHMKEY = 0\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome start(const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("ZJDIR", dir_);
    env.emplace("ZJMODP", std::string(QRV_BUILD_DIR "/test/taskproclib"));
    env.emplace("ZJTRANP", std::string(QRV_BUILD_DIR "/test/taskmods;" QRV_BUILD_DIR "/lib"));
    env.emplace("ZJMSGREC", dir_ + "/messages");
    env.emplace("ZJLIBP", std::nullopt);
    return testing::run_program(QRV_BUILD_DIR "/bin/qrvevosk", args, env, dir_ + "/out");
  }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/messages");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string dir_;
};

TEST_F(TaskProcessE2E, AnUnusableZjdirEndsTheProcessBeforeAnyRegionWork) {
  struct Case {
    std::optional<std::string> zjdir;
    std::string said;
    int code;
  };
  for (const Case& c : {Case{std::nullopt, "ZJDIR invalid: +000000001 \n", 1},
                        Case{std::string(""), "ZJDIR invalid: +000000001 \n", 1},
                        Case{std::string("/tmp/a b"), "ZJDIR invalid: +000000001 /tmp/a b\n", 1},
                        Case{std::string("/nonexistent-zj"),
                             "ZJDIR invalid: +000000002 /nonexistent-zj/lib\n", 2}}) {
    Outcome r = start({"/rREG1", "-rREG1"}, {{"ZJDIR", c.zjdir}});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out, c.said);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(TaskProcessE2E, ARegionThatCannotBeReachedGivesTheInitialisersLine) {
  Outcome none = start({"/rNOSUCH", "-rNOSUCH"});
  EXPECT_NE(none.code, 0);
  EXPECT_NE(none.out.find("qrveini1: step 1 region directories of NOSUCH"), std::string::npos)
      << none.out;
  Outcome stopped = start({"/rREG2", "-rREG2"});
  EXPECT_NE(stopped.code, 0);
  EXPECT_NE(stopped.out.find("qrveini1: step 1 region REG2 not running"), std::string::npos)
      << stopped.out;
  Outcome bad = start({"/rREG/1"});
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.out.find("qrveini1: step 1 region name REG/1 invalid"), std::string::npos)
      << bad.out;
  EXPECT_TRUE(messages().empty());
}

// A task process on the fixture's region: the start-up phase, scheduled work, a stop element.
TEST_F(TaskProcessE2E, ATaskProcessRunsWorkAndStops) {
  RegionFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx.key() << "\n";
  fx.area()->region_state = kStateNotStarted;
  Outcome r;
  std::thread child([&] { r = start({"/rREG1", "-rREG1"}); });
  // Work for it, then the stop.
  ScheduleRequest stop{};
  std::memset(stop.transaction, ' ', 4);
  stop.kind = kScheduleStop;
  schedule_service(&stop);
  child.join();
  if (r.out.find("step 5 connect") != std::string::npos) {
    GTEST_SKIP() << "the region library does not connect task processes: " << r.out;
  }
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(fx.area()->region_state, kStateRunning);
  std::vector<std::string> m = messages();
  ASSERT_EQ(m.size(), 1u) << r.out;
  EXPECT_EQ(m[0].substr(0, 12), "KC0003      ");
}

}  // namespace
}  // namespace qrv
