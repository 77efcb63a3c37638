// The file change of the system-programming module in two task processes: a close reaches
// the other process and waits for its answer, an open makes reads work again, and a close
// refused while the own task holds a record for update.
#include <unistd.h>

#include "api/vosk_commands.h"
#include "tests/filectl/fc_fixture.h"

namespace qrv::fc {
namespace {

class SyspFiles : public FileCommands {
 protected:
  void SetUp() override {
    FileCommands::SetUp();
    ASSERT_TRUE(h_->use_system_programming());
    task([&](vosk::Program& p) {
      write(p, "KSFILE", record(1));
      write(p, "KSFILE", record(2));
    });
  }
  // SET FILE(name) with one option (code, value), answering with RESP.
  static Result set_file(vosk::Program& p, const char* file, uint16_t code, uint32_t value) {
    std::string n = name8(file);
    vosk_option list[2];
    vosk_option_inline(&list[0], code, value);
    vosk_option_end(&list[1]);
    p.issue(VOSK_SLOT_SYSPG, 0x4C04, {{1, n.data()}, {2, list}}, {0x20});
    return result_of(p.eib());
  }
  static uint32_t open_state(vosk::Program& p, const char* file) {
    std::string n = name8(file);
    uint8_t v[4] = {};
    vosk_option list[2];
    vosk_option_at(&list[0], 143, v);
    vosk_option_end(&list[1]);
    p.issue(VOSK_SLOT_SYSPG, 0x4C02, {{1, n.data()}, {2, list}}, {0x20});
    return vosk_be32(v);
  }
  static bool word(int fd, char w) { return ::write(fd, &w, 1) == 1; }
  static bool await(int fd) {
    char w = 0;
    return ::read(fd, &w, 1) == 1;
  }
};

TEST_F(SyspFiles, ACloseReachesTheOtherProcessAndAnOpenBringsReadsBack) {
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t other = task_process([&](vosk::Program& p) {
    std::string out;
    if (read(p, "KSFILE", key(1), &out).resp != 0) return 10;
    if (!word(up[1], 'r')) return 11;
    // The close is served by the next command of this process.
    if (!wait_until([&] { return h_->block().pcb->elements.raw() != 0; }, 30000)) return 12;
    (void)read(p, "KSFILE", key(1), &out);
    if (!word(up[1], 'c') || !await(down[0])) return 13;
    const Result closed = read(p, "KSFILE", key(1), &out);
    if (closed.resp != 19 || closed.resp2 != 60) return 20 + static_cast<int>(closed.resp % 50);
    if (!word(up[1], 'n') || !await(down[0])) return 14;
    const Result opened = read(p, "KSFILE", key(1), &out);
    return opened.resp == 0 && out == record(1) ? 0 : 15;
  });
  ::close(up[1]);
  ::close(down[0]);
  ASSERT_TRUE(await(up[0]));
  Result close{}, read_closed{}, open{};
  uint32_t state = 0;
  std::string out;
  task([&](vosk::Program& p) {
    close = set_file(p, "KSFILE", 143, 19);
    state = open_state(p, "KSFILE");
    read_closed = read(p, "KSFILE", key(1), &out);
  });
  EXPECT_EQ(close.resp, 0u);
  EXPECT_EQ(state, 19u);
  EXPECT_EQ(read_closed.resp, 19u);
  EXPECT_EQ(read_closed.resp2, 60u);
  ASSERT_TRUE(await(up[0]));   // the other process answered
  ASSERT_TRUE(word(down[1], 'g'));
  ASSERT_TRUE(await(up[0]));   // and found the file closed
  task([&](vosk::Program& p) {
    open = set_file(p, "KSFILE", 143, 18);
    state = open_state(p, "KSFILE");
  });
  EXPECT_EQ(open.resp, 0u);
  EXPECT_EQ(state, 18u);
  ASSERT_TRUE(word(down[1], 'g'));
  EXPECT_EQ(wait_child(other, 30000), 0);
  Result again{};
  task([&](vosk::Program& p) { again = read(p, "KSFILE", key(1), &out); });
  EXPECT_EQ(again.resp, 0u);
  EXPECT_EQ(out, record(1));
  ::close(up[0]);
  ::close(down[1]);
}

TEST_F(SyspFiles, ACloseWhileTheOwnTaskHoldsARecordIsRefused) {
  Result held{}, close{};
  uint32_t state = 0;
  std::string out;
  task([&](vosk::Program& p) {
    held = read(p, "KSFILE", key(1), &out, 0x04);   // for update
    close = set_file(p, "KSFILE", 143, 19);
    state = open_state(p, "KSFILE");
  });
  EXPECT_EQ(held.resp, 0u);
  EXPECT_EQ(close.resp, 16u);
  EXPECT_EQ(close.resp2, 21u);
  EXPECT_EQ(state, 18u);
}

}  // namespace
}  // namespace qrv::fc
