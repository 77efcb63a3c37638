// qrveini1 on a real region built by the fixture: the region found through its region
// configuration, and the starts it refuses (with one line on standard error, and nothing
// left attached or connected).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "global/records/anchor.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"
#include "task/qrvevosk/task_arguments.h"
#include "task/records/exec_vector.h"
#include "global/records/terminal_block.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

using Ini1Fn = int32_t (*)(ExecVector*, uint8_t*, vosk_control*, GlobalRequestAnchor*,
                           GlobalRequestBlock*, TerminalBlock*, vosk_eib*, void*, TaskArguments*,
                           uint8_t*, uint8_t*);

class Ini1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrveini1_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZJDIR", dir_.c_str(), 1);
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    fs::create_directories(dir_ + "/files/sys");
    std::ofstream(dir_ + "/files/sys/global.cfg") << "";
    fs::create_directories(dir_ + "/REG1");
    std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx_.key() << "\n";
    fs::create_directories(dir_ + "/REG2");
    std::ofstream(dir_ + "/REG2/region.cfg") << "SHMKEY = 0\n";
  }
  void TearDown() override {
    ::unsetenv("ZJMODP");
    if (::chdir("/") != 0) ADD_FAILURE();
    // The levels live as long as the process in a task process; here as long as the test.
    delete v_.logical;
    delete v_.template_level;
    fs::remove_all(dir_);
  }

  // Calls QRVEINI1 with the command text; the code and the standard error line.
  int32_t call(const std::string& text, std::string* err) {
    TaskArguments args{};
    std::memcpy(args.text, text.data(), text.size());
    CallPin pin;
    LoadStatus st = loader().enter("QRVEINI1", &pin);
    if (!st.ok()) {
      *err = st.text;
      return -1;
    }
    testing::internal::CaptureStderr();
    int32_t rc = reinterpret_cast<Ini1Fn>(pin.address())(&v_, area336_, &base_record_, &anchor_,
                                                          &block_, &tb_, &eib_, trace_, &args,
                                                          area30_, screen_);
    *err = testing::internal::GetCapturedStderr();
    return rc;
  }

  std::string dir_;
  RegionFixture fx_;
  ExecVector v_{};
  uint8_t area336_[336] = {};
  vosk_control base_record_{};
  GlobalRequestAnchor anchor_{};
  GlobalRequestBlock block_{};
  TerminalBlock tb_{};
  vosk_eib eib_{};
  uint8_t trace_[32] = {};
  alignas(4) uint8_t area30_[30] = {};
  uint8_t screen_[16] = {1};
};

TEST_F(Ini1Test, RefusesARegionItCannotReach) {
  struct Case {
    const char* text;
    const char* said;
  };
  for (const Case& c : {Case{"", "step 1 region configuration of "},
                        Case{"/rREG/1", "step 1 region name REG/1 invalid"},
                        Case{"/rTOOLONGNAME", "too long"},
                        Case{"/rNOSUCH -rNOSUCH", "step 1 region directories of NOSUCH"},
                        Case{"/rREG2 -rREG2", "step 1 region REG2 not running"}}) {
    std::string err;
    EXPECT_EQ(call(c.text, &err), 1) << c.text;
    EXPECT_NE(err.find(c.said), std::string::npos) << c.text << ": " << err;
    EXPECT_EQ(anchor_.area, nullptr) << c.text;
    EXPECT_EQ(block_.state, 0) << c.text;
  }
}

// A start that connects gives the anchor the APPC and QKN command modules and the intersystem buffer.
// (In a child: a process that started stays attached.)
TEST_F(Ini1Test, AStartFillsTheIntersystemFieldsOfTheAnchor) {
  pid_t child = fork_child([this] {
    std::string err;
    if (call("/rREG1 -rREG1", &err) != 0) return 1;
    void* entry = nullptr;
    std::string path;
    if (!loader().load("qrveqkn1", &path).ok() || !loader().resolve_in(path, "QRVEQKN1", &entry).ok()) return 2;
    if (reinterpret_cast<void*>(anchor_.command_module2) != entry || entry == nullptr) return 3;
    if (!loader().load("qrveappc", &path).ok() || !loader().resolve_in(path, "QRVEAPPC", &entry).ok()) return 6;
    if (reinterpret_cast<void*>(anchor_.command_module1) != entry || entry == nullptr) return 7;
    auto* buffer = static_cast<const ElementHeader*>(anchor_.intersystem_buffer);
    if (buffer == nullptr || buffer->type != kTypeIntersystemBuffer) return 4;
    if (buffer->length.get() != 8u + 65540u) return 5;
    block_.request = 2;  // disconnect
    anchor_.kj_greq(&block_);
    return 0;
  });
  EXPECT_EQ(wait_child(child, 20000), 0);
}

// APPCMODULE = QRVEQKN2 in the region configuration puts that build at anchor +0xac.
TEST_F(Ini1Test, ARegionNamingQkn2GetsThatBuildAsItsAppcModule) {
  std::ofstream(dir_ + "/REG1/region.cfg") << "SHMKEY = " << fx_.key() << "\nAPPCMODULE = QRVEQKN2\n";
  pid_t child = fork_child([this] {
    std::string err;
    if (call("/rREG1 -rREG1", &err) != 0) return 1;
    void* entry = nullptr;
    std::string path;
    if (!loader().load("qrveqkn2", &path).ok() || !loader().resolve_in(path, "QRVEQKN2", &entry).ok()) return 2;
    if (reinterpret_cast<void*>(anchor_.command_module1) != entry || entry == nullptr) return 3;
    block_.request = 2;  // disconnect
    anchor_.kj_greq(&block_);
    return 0;
  });
  EXPECT_EQ(wait_child(child, 20000), 0);
}

TEST_F(Ini1Test, ARequiredModuleMissingFailsTheStartAndDetaches) {
  // A module directory first on the search path whose qrvesync has no main entry.
  const std::string mods = dir_ + "/mods";
  fs::create_directories(mods);
  fs::copy_file(QRV_BUILD_DIR "/lib/qrvetrm1.so", mods + "/qrvesync.so");
  ::setenv("ZJMODP", mods.c_str(), 1);
  std::string err;
  EXPECT_EQ(call("/rREG1 -rREG1", &err), 4);
  EXPECT_NE(err.find("step 4 qrvesync has no QRVESYNC"), std::string::npos) << err;
  EXPECT_EQ(anchor_.area, nullptr);
  EXPECT_EQ(block_.state, 0);
  // What ran before it registered its entries on the vector it was given.
  EXPECT_NE(v_.slots[static_cast<int>(Slot::Linkx)], nullptr);
  EXPECT_NE(v_.template_level, nullptr);
  EXPECT_EQ(v_.top, v_.logical);
}

}  // namespace
}  // namespace qrv
