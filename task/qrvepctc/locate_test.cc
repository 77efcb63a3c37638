// KJXPCPVR: lookups in the installed definitions and program location along ZJTRANP.
#include <filesystem>
#include <fstream>

#include "task/qrveuser/task_test_support.h"
#include "task/records/task_services.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

// Checks program lookup against real module files. The fixture fills two directories, names them
// in ZJTRANP and only then creates the harness, because the path is read once. The tests send
// requests through the harness and compare the bytes left in the vector, and the last one swaps
// the lookup and trace services for functions with fixed return codes.
class LocateTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    const fs::path mods = fs::path(QRV_BUILD_DIR) / "test" / "taskmods";
    d1_ = dir_ + "/one";
    d2_ = dir_ + "/two";
    fs::create_directories(d1_);
    fs::create_directories(d2_ + "/x");
    // PROGA is in both directories, so the order of the path decides which copy is found; the
    // table expects the one in "one".
    fs::copy_file(mods / "PROGA.mod", d1_ + "/PROGA.mod");
    fs::copy_file(mods / "PROGA.mod", d2_ + "/PROGA.mod");
    fs::copy_file(mods / "PROGB.mod", d2_ + "/progb.mod");  // found in lower case
    fs::copy_file(mods / "NOENTRY.mod", d1_ + "/NOENTRY.mod");
    // The file exists under the right name but cannot be loaded, which must give the same result
    // as a name that is not there.
    std::ofstream(d1_ + "/BADMOD.mod") << "not a shared object";
    fs::copy_file(mods / "PROGC.mod", dir_ + "/x.mod");       // "../x" from d1
    fs::copy_file(mods / "PROGC.mod", d2_ + "/x/B.mod");       // "x/B" from d2
    restart(d1_ + ";" + d2_);
  }
  void restart(const std::string& path) {
    // The old harness is destroyed before the variable changes, and the new one is built after it,
    // so it reads the new path.
    harness_.reset();
    setenv("ZJTRANP", path.c_str(), 1);
    harness_ = std::make_unique<TaskHarness>();
    ASSERT_TRUE(harness_->ok()) << harness_->error();
  }
  std::string d1_, d2_;
};

// Each row is one request with the definitions it needs. A required definition that is missing
// gives 2 although PROGA's file exists, while a missing file gives 3. A local TRN1 leads to PROGB
// and so to the file in "two"; a remote TRN1 stops with remote 1 and no file.
TEST_F(LocateTest, DefinitionsAndFilesGiveTheResultBytes) {
  struct Case {
    uint8_t function;
    std::string name;
    uint8_t required;
    std::string defined;   // "" none, "P" program definition, "T" local, "R" remote transaction
    uint8_t result, remote, kind;
    std::string file;      // the module's directory, "" none located
  } cases[] = {
      {2, "PROGA", 0, "", 0, 0xEE, 0xFF, "one"},
      {2, "PROGB", 0, "P", 0, 0xEE, 0, "two"},
      {2, "PROGA", 1, "", 2, 0xEE, 0xFF, ""},
      {2, "NOSUCH", 0, "", 3, 0xEE, 0xFF, ""},
      {2, "BADMOD", 0, "", 3, 0xEE, 0xFF, ""},
      {2, "NOENTRY", 0, "", 3, 0xEE, 0xFF, ""},
      {2, "../x", 0, "", 3, 0xEE, 0xFF, ""},
      {2, "x/B", 0, "", 3, 0xEE, 0xFF, ""},
      {2, std::string("A\x01" "B", 3), 0, "", 3, 0xEE, 0xFF, ""},
      {1, "", 0, "R", 0, 1, 0x00, ""},
      {1, "", 0, "T", 0, 0, 0, "two"},
      {1, "", 0, "", 2, 0xFF, 0x00, ""},
      {3, "", 0, "T", 0, 0, 0x00, ""},
      {4, "PROGB", 0, "P", 0, 0xEE, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.function) << " " << c.name << " " << c.defined);
    // Definitions of an earlier row would otherwise satisfy a later one that expects none.
    harness_->forget_definitions();
    if (c.defined == "P") harness_->define_program(c.name, 0);
    if (c.defined == "T" || c.defined == "R") {
      harness_->define_transaction("TRN1", "PROGB", c.defined == "R");
      // TRN1 names PROGB, so the program needs a definition of its own for the lookup to go on
      // from the transaction.
      harness_->define_program("PROGB", 0);
    }
    harness_->request(c.function, c.name, c.required, "TRN1");
    const ExecVector& v = harness_->vector();
    EXPECT_EQ(v.pc.result, c.result);
    EXPECT_EQ(v.pc.remote, c.remote);
    EXPECT_EQ(v.pc.kind, c.kind);
    const std::string file = module_path(v.pc.module_file).data();
    if (c.file.empty()) {
      EXPECT_EQ(file, "");
      EXPECT_EQ(v.pc.entry, nullptr);
    } else {
      // Comparing with the canonical directory requires the lookup to report a path with symbolic
      // links resolved.
      EXPECT_EQ(fs::path(file).parent_path(), fs::canonical(dir_ + "/" + c.file));
      EXPECT_NE(v.pc.entry, nullptr);
    }
  }
  // Result 3 alone would not show that a file was loaded and then rejected, so the module table is
  // checked as well.
  EXPECT_FALSE(harness_->vector().services->modules().loaded(fs::canonical(dir_ + "/x.mod").string()));
  EXPECT_FALSE(harness_->vector().services->modules().loaded(fs::canonical(d2_ + "/x/B.mod").string()));
  EXPECT_FALSE(harness_->loaded("NOENTRY"));
  // A file and entry in lower case only: found under the lower-case name, entered by it.
  restart(std::string(QRV_BUILD_DIR) + "/test/taskmods");
  harness_->request(2, "PROGW");
  EXPECT_EQ(harness_->vector().pc.result, kPcFound);
  EXPECT_EQ(fs::path(module_path(harness_->vector().pc.module_file).data()).filename(), "progw.mod");
  EXPECT_NE(harness_->vector().pc.entry, nullptr);
  // Locating a loaded module reuses its handle.
  harness_->request(2, "PROGA");
  auto first = harness_->vector().pc.entry;
  harness_->request(2, "PROGA");
  EXPECT_EQ(harness_->vector().pc.entry, first);
}

TEST_F(LocateTest, LeadingBlankOrNoSearchPathFindsNothing) {
  // PROGA is in this directory, so only the leading blank can make the lookup fail.
  restart(" " + d1_);
  harness_->request(2, "PROGA");
  EXPECT_EQ(harness_->vector().pc.result, 3);
  harness_.reset();
  unsetenv("ZJTRANP");
  harness_ = std::make_unique<TaskHarness>();
  harness_->request(2, "PROGA");
  EXPECT_EQ(harness_->vector().pc.result, 3);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// The service is a plain function pointer and can carry no state, so the real one is reached
// through this global.
KjTmpFn g_real_tmp = nullptr;
// The real lookup still fills in the request; only the return code is replaced, by 6.
int32_t coded_tmp(TmpRequest* r) {
  g_real_tmp(r);
  return 6;
}
int32_t coded_trace(TraceEntry*) { return 7; }

// KJXPCPVR returns the last code a service gave it: the exit trace's when the switch is on,
// else the last KJ_TMP lookup's; 0 for a function that calls none.
TEST_F(LocateTest, ServiceAnswersTheLastCodeItReceived) {
  struct Case {
    uint8_t function;
    bool trace;
    int32_t rc;
  } cases[] = {{kPcProgram, false, 6}, {kPcTransaction, false, 6}, {kPcProgram, true, 7},
               {9, false, 0}};
  GlobalRequestAnchor& anchor = harness_->anchor();
  const KjTmpFn real_tmp = anchor.kj_tmp;
  const KjTraceFn real_trace = anchor.kj_trace;
  g_real_tmp = real_tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.function) << c.trace);
    anchor.kj_tmp = coded_tmp;
    anchor.kj_trace = coded_trace;
    harness_->region().area()->command_trace = c.trace ? 1 : 0;
    ExecVector& v = harness_->vector();
    v.pc.function = c.function;
    std::memcpy(v.pc.name, "PROGA   ", 8);
    std::memcpy(v.pc.transaction, "TRNA", 4);
    v.pc.kind = 0;
    EXPECT_EQ(slot<Slot::Pcpvr>(v)(), c.rc);
    // EXPECT_EQ does not leave the loop on a mismatch, so the switch and both services are put
    // back for the next row and for teardown.
    harness_->region().area()->command_trace = 0;
    anchor.kj_tmp = real_tmp;
    anchor.kj_trace = real_trace;
  }
}

}  // namespace
}  // namespace qrv
