// Starts over a record file handler that fails a chosen write into a queue file (the
// fault-injecting handler, found first through ZJMODP): the start answers IOERR, no record
// of it is left in the files, and nothing is scheduled at the commit. Its own test program,
// so that the handler is the first one this process loads.
#include "tests/interval/interval_fixture.h"

namespace qrv::queues {
namespace {

class FailingWrites : public IntervalTest {
 protected:
  void SetUp() override {
    ::setenv("ZJMODP", QRV_FC_FAULT_DIR, 1);
    IntervalTest::SetUp();
  }
  void TearDown() override {
    ::unsetenv("FC_FAIL_WRITE");
    IntervalTest::TearDown();
    ::unsetenv("ZJMODP");
  }
};

TEST_F(FailingWrites, AStartWhoseRecordWriteFailsIsIoerrAndLeavesNoRecord) {
  struct Case {
    const char* what;
    const char* fault;  // file and the failing write's number
    bool protect, data;
  } cases[] = {
      // A queue's header is its first write, its item the second.
      {"element item", "ZJTSRC 2", true, false},
      {"element header", "ZJTSRC 1", true, false},
      {"element item after the start data", "ZJTSRC 4", true, true},
      {"protected start data item", "ZJTSRC 2", true, true},
      {"start data item", "ZJTSNR 2", false, true},
      {"start data header", "ZJTSNR 1", false, true},
  };
  g_schd_answer = 0;
  int n = 0;
  for (const Case& k : cases) {
    g_scheduled.clear();
    char id[9];
    std::snprintf(id, sizeof id, "FAULT%03d", ++n);
    const char* data_file = k.protect ? "ZJTSRC" : "ZJTSNR";
    Result failed, again;
    task([&](vosk::Program& p) {
      char data[] = "START DATA";
      uint8_t len[2];
      vosk_set_be16(len, sizeof data - 1);
      std::vector<std::pair<int, void*>> a = {{3, (void*)"TRNA"}, {2, id}};
      if (k.data) a.push_back({4, data}), a.push_back({5, len});
      auto issue = [&] {
        vosk_arg0 a0{};
        vosk_set_be16(a0.fn, 0x1008);
        a0.opt[2] = 0x20, a0.opt[4] = k.protect ? 0x02 : 0;
        vosk_arglist l{};
        for (auto [i, v] : a) l[i] = v;
        vosk_issue(p.raw(), VOSK_SLOT_ICPAP, &a0, l);
        return result_of(p);
      };
      ::setenv("FC_FAIL_WRITE", k.fault, 1);
      failed = issue();
      ::unsetenv("FC_FAIL_WRITE");
      syncpoint(p);
      EXPECT_TRUE(g_scheduled.empty()) << k.what << ": scheduled at the commit";
      EXPECT_EQ(header(data_file, kTypeStartData, id), std::nullopt) << k.what;
      EXPECT_EQ(header("ZJTSRC", kTypeElement, id), std::nullopt) << k.what;
      // The same start again finds no record in its way.
      again = issue();
      syncpoint(p);
    });
    EXPECT_EQ(failed.resp, 17u) << k.what;
    EXPECT_EQ(failed.rcode[0], 0x04) << k.what;
    EXPECT_EQ(again.resp, 0u) << k.what;
    EXPECT_EQ(g_scheduled.size(), 1u) << k.what;
    // What the second start wrote is all there is.
    if (k.data) {
      EXPECT_EQ(header(data_file, kTypeStartData, id), (Header{1, 0})) << k.what;
    }
    if (k.protect) {
      EXPECT_EQ(header("ZJTSRC", kTypeElement, id), (Header{1, 0})) << k.what;
    }
  }
}

}  // namespace
}  // namespace qrv::queues
