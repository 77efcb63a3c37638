// The harness attached as a task process does it: QRVGREQ by name, its services connect,
// install definitions and serve a task's storage and traces; the detach at the end.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "global/storage.h"
#include "task/testing/harness.h"

namespace qrv {
namespace {

// Names the shared object that holds an address, without its directory, so the comparison does not
// depend on the build path. An unknown address gives an empty string.
std::string object_of(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return std::filesystem::path(info.dli_fname).filename();
}

class ByNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrvharnessXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TC_MARKS", (dir_ + "/marks").c_str(), 1);
    // Must be set before a harness is constructed, which is why it is done here and not in the
    // test body.
    setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/taskmods").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TC_PROGA_1");
    std::filesystem::remove_all(dir_);
  }
  // Reading also empties the file, so each round sees only its own lines.
  std::vector<std::string> marks() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/marks");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ofstream(dir_ + "/marks", std::ios::trunc);
    return lines;
  }
  std::string dir_;
};

TEST_F(ByNameTest, TaskRunsOnTheServicesOfQrvgreq) {
  // Twice in one process: the second harness attaches to a new region after the detach.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TaskHarness h(HarnessAttach::kByName);
    ASSERT_TRUE(h.ok()) << h.error();
    GlobalRequestAnchor& anchor = h.anchor();
    // The anchor is a separate one, yet it must lead to the same region.
    EXPECT_NE(&anchor, h.region().anchor());
    EXPECT_EQ(anchor.area, h.region().area());
    EXPECT_EQ(object_of(reinterpret_cast<void*>(anchor.kj_greq)), "qrvgreq.so");
    EXPECT_EQ(object_of(reinterpret_cast<void*>(anchor.kj_tmp)), "qrvgreq.so");
    EXPECT_NE(h.block().state, 0);   // connected
    EXPECT_NE(h.block().pcb, nullptr);

    h.define_program("PROGA", 0, 1);
    h.define_transaction("TRNA", "PROGA", 0, 100);
    h.region().area()->request_trace = 1;
    // The first start links to PROGA again and then sets response 13. The second start finds no
    // script and goes straight to its end, which gives the four marks below. Round two expects
    // "start 1" again, so the module must have been loaded afresh.
    setenv("TC_PROGA_1", "link PROGA; resp 13", 1);
    EXPECT_EQ(h.run_transaction("TRNA"), kTaskAbended);
    EXPECT_EQ(marks(), (std::vector<std::string>{"PROGA:start 1", "PROGA:start 2", "PROGA:end",
                                                 "PROGA:resp returns"}));
    EXPECT_EQ(std::string(h.vector().abend_code, 4), "AEIM");
    // The work area outlives the abend, because task storage is given back only at the next start
    // or in the destructor.
    ASSERT_NE(h.vector().twa, nullptr);
    EXPECT_EQ(task_header(h.vector().twa)->type, 0xA4);
    EXPECT_FALSE(trace_entries(h.region().area(), 0x42, 0xC2).empty());
    EXPECT_TRUE(h.at_base());
  }
}

}  // namespace
}  // namespace qrv
