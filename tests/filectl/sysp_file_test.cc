// The file change of the system-programming module in several task processes: a close
// reaches the other processes and waits for their answers (one of them only at its task's
// syncpoint), an open makes reads work again, changes and an open on first use queued on
// one definition lock all finish, and a close refused while the own task holds a record for
// update.
#include <sys/wait.h>
#include <unistd.h>

#include "api/vosk_commands.h"
#include "resource/filectl/fc_util.h"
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
  // SET FILE(name) with options (code, value), answering with RESP.
  static Result set_file(vosk::Program& p, const char* file,
                         std::initializer_list<std::pair<uint16_t, uint32_t>> options) {
    std::string n = name8(file);
    std::vector<vosk_option> list(options.size() + 1);
    std::size_t i = 0;
    for (auto [code, value] : options) vosk_option_inline(&list[i++], code, value);
    vosk_option_end(&list[i]);
    p.issue(VOSK_SLOT_SYSPG, 0x4C04, {{1, n.data()}, {2, list.data()}}, {0x20});
    return result_of(p.eib());
  }
  static Result set_file(vosk::Program& p, const char* file, uint16_t code, uint32_t value) {
    return set_file(p, file, {{code, value}});
  }
  // INQUIRE FILE(name) of one option's value.
  static uint32_t inquire(vosk::Program& p, const char* file, uint16_t code) {
    std::string n = name8(file);
    uint8_t v[4] = {};
    vosk_option list[2];
    vosk_option_at(&list[0], code, v);
    vosk_option_end(&list[1]);
    p.issue(VOSK_SLOT_SYSPG, 0x4C02, {{1, n.data()}, {2, list}}, {0x20});
    return vosk_be32(v);
  }
  static uint32_t open_state(vosk::Program& p, const char* file) { return inquire(p, file, 143); }
  // A task of this process issues one command, so that it serves the participant work
  // queued for the process, until `pid` ends: its exit code, -1 after `ms`.
  int serve_until_ended(pid_t pid, int ms) {
    int code = -1;
    wait_until(
        [&] {
          task([&](vosk::Program& p) { (void)open_state(p, "FIXDEF"); });
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        ms, 20);
    if (code == -1) code = wait_child(pid, 0);
    return code;
  }
  // The processes waiting for the definition lock of `file`.
  size_t lock_waiters(const char* file) {
    uint8_t name[4];
    store_be32(name, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(definition(file))));
    return qrv::testing::enqueue_waiters(h_->region().area(), name, 4);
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

// The other process's task holds a record for update when the close reaches it: its answer
// waits for that task's syncpoint, and so does the close.
TEST_F(SyspFiles, ACloseWaitsForTheSyncpointOfATaskHoldingARecord) {
  use_syncpoint();
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t holder = task_process([&](vosk::Program& p) {
    std::string out;
    if (read(p, "KSFILE", key(1), &out, 0x04).resp != 0) return 10;   // for update
    if (!word(up[1], 'h')) return 11;
    if (!wait_until([&] { return h_->block().pcb->elements.raw() != 0; }, 30000)) return 12;
    (void)read(p, "KSFILE", key(2), &out);   // serves the close: answered at the syncpoint
    if (!word(up[1], 'd') || !await(down[0])) return 13;
    if (syncpoint(p).resp != 0) return 14;
    const Result after = read(p, "KSFILE", key(1), &out);
    return after.resp == 19 && after.resp2 == 60 ? 0 : 15;
  });
  ::close(up[1]);
  ::close(down[0]);
  ASSERT_EQ(await(up[0]), true);
  pid_t closer = task_process(
      [&](vosk::Program& p) { return static_cast<int>(set_file(p, "KSFILE", 143, 19).resp); });
  // This process answers at its next command; the holder's answer waits.
  ASSERT_TRUE(wait_until([&] { return h_->block().pcb->elements.raw() != 0; }, 30000));
  task([&](vosk::Program& p) { (void)open_state(p, "FIXDEF"); });
  ASSERT_TRUE(await(up[0]));
  EXPECT_EQ(definition("KSFILE")->open_state, kFileClosing);
  EXPECT_EQ(::waitpid(closer, nullptr, WNOHANG), 0);
  ASSERT_TRUE(word(down[1], 'g'));
  EXPECT_EQ(wait_child(closer, 30000), 0);
  EXPECT_EQ(wait_child(holder, 30000), 0);
  uint32_t state = 0;
  task([&](vosk::Program& p) { state = open_state(p, "KSFILE"); });
  EXPECT_EQ(state, 19u);
  ::close(up[0]);
  ::close(down[1]);
}

// A close and an open of its path queue behind a definition lock held here, then a read
// through the path opens it on first use: the close reaches the two processes waiting for
// the lock, which answer from their wait; all three finish in order, the state is that of
// the open applied last and the close's attribute change stays.
TEST_F(SyspFiles, ChangesAndAnOpenOnFirstUseQueuedOnOneLockAllFinish) {
  FileDefinition* base = definition("KSFILE");
  ASSERT_TRUE(lock_definition(h_->vector().anchor, base, [] {}));
  pid_t close = task_process([&](vosk::Program& p) {
    return static_cast<int>(set_file(p, "KSFILE", {{143, 19}, {5, 42}}).resp);
  });
  ASSERT_TRUE(wait_until([&] { return lock_waiters("KSFILE") == 1; }, 30000));
  pid_t open = task_process([&](vosk::Program& p) {
    return static_cast<int>(set_file(p, "KSPATH", 143, 18).resp);
  });
  ASSERT_TRUE(wait_until([&] { return lock_waiters("KSFILE") == 2; }, 30000));
  pid_t reader = task_process([&](vosk::Program& p) {
    std::string out;
    const Result r = read(p, "KSPATH", "ALT1    ", &out);
    return r.resp == 0 && out == record(1) ? 0 : 20 + static_cast<int>(r.resp % 50);
  });
  ASSERT_TRUE(wait_until([&] { return lock_waiters("KSFILE") == 3; }, 30000));
  unlock_definition(h_->vector().anchor, base);
  EXPECT_EQ(serve_until_ended(close, 30000), 0);
  EXPECT_EQ(serve_until_ended(open, 30000), 0);
  EXPECT_EQ(serve_until_ended(reader, 30000), 0);
  uint32_t base_state = 0, path_state = 0, writes = 0;
  Result read_path{};
  std::string out;
  task([&](vosk::Program& p) {
    base_state = open_state(p, "KSFILE");
    path_state = open_state(p, "KSPATH");
    writes = inquire(p, "KSFILE", 5);
    read_path = read(p, "KSPATH", "ALT0    ", &out);
  });
  EXPECT_EQ(base_state, 18u);
  EXPECT_EQ(path_state, 18u);
  EXPECT_EQ(writes, 42u);
  EXPECT_EQ(read_path.resp, 0u);
  EXPECT_EQ(out, record(2));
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
