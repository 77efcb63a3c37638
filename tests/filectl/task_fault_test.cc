// A generic delete issued by a task over a record file handler that fails the third delete
// (the fault-injecting handler, found first through ZJMODP): the command stops there with
// IOERR and counts the two deletes that were made. Its own test program, so that the
// handler is the first one this process loads.
#include "tests/filectl/fc_fixture.h"

namespace qrv::fc {
namespace {

class FaultyHandler : public FileCommands {
 protected:
  void SetUp() override {
    ::setenv("ZJMODP", QRV_FC_FAULT_DIR, 1);
    FileCommands::SetUp();
  }
  void TearDown() override {
    ::unsetenv("FC_FAIL_DELETE");
    FileCommands::TearDown();
  }
};

TEST_F(FaultyHandler, GenericDeleteStopsAtAFailingDelete) {
  Result del;
  uint16_t count = 0xFFFF;
  task([&](vosk::Program& p) {
    for (int n = 1; n <= 5; ++n) write(p, "KSFILE", record(n));
    ::setenv("FC_FAIL_DELETE", "3", 1);
    std::string n = name8("KSFILE"), rid = key(0);
    uint8_t cnt[2] = {0xFF, 0xFF}, kl[2] = {0, 0};
    del = cmd(p, kDelete, {{1, n.data()}, {3, cnt}, {4, rid.data()}, {5, kl}}, 0, 0x40);
    count = vosk_be16(cnt);
    ::unsetenv("FC_FAIL_DELETE");
  });
  EXPECT_EQ(del.resp, 17u);
  EXPECT_EQ(del.resp2, 120u);
  EXPECT_EQ(del.rcode[0], 0x80);
  EXPECT_EQ(count, 2);
  close_files();
  Result r1, r2, r3;
  std::string out;
  task([&](vosk::Program& p) {
    r1 = read(p, "KSFILE", key(1), &out);
    r2 = read(p, "KSFILE", key(2), &out);
    r3 = read(p, "KSFILE", key(3), &out);
  });
  EXPECT_EQ(r1.resp, 13u);  // deleted
  EXPECT_EQ(r2.resp, 13u);
  EXPECT_EQ(r3.resp, 0u);   // the failed delete left it
  EXPECT_EQ(out, record(3));
}

}  // namespace
}  // namespace qrv::fc
